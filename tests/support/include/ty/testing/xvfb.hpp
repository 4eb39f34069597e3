#pragma once
// A private Xvfb server for one test fixture: started on a free display
// number, stopped when the object goes away.
#include <string>
#include <sys/types.h>

namespace ty::testing {

class XvfbServer {
 public:
  // Starts Xvfb with one screen of the given size at 24-bit depth.
  // Throws std::runtime_error when Xvfb cannot be started.
  explicit XvfbServer(int width = 1280, int height = 800);
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // The display name, for example ":42".
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace ty::testing
