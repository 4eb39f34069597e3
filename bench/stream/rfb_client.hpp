#pragma once
// A minimal VNC (RFB 3.8) viewer for the comparison benchmark: no
// authentication, 32-bit BGRX pixels, raw and copy-rectangle encodings, one
// incremental update request at a time, as a plain viewer works.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ty::bench {

class RfbClient {
 public:
  // Connects to 127.0.0.1:`port` and completes the handshake; throws
  // std::runtime_error on failure.
  explicit RfbClient(std::uint16_t port);
  ~RfbClient();
  RfbClient(const RfbClient&) = delete;
  RfbClient& operator=(const RfbClient&) = delete;

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  const std::vector<std::uint8_t>& framebuffer() const { return pixels_; }

  // Asks for updates and applies them until `keep_going` returns false, which
  // is asked after every update with the framebuffer current.
  void run(const std::function<bool()>& keep_going);

 private:
  void read_exact(void* out, std::size_t n);
  void write_all(const void* data, std::size_t n);
  void request_update(bool incremental);

  int fd_ = -1;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::vector<std::uint8_t> pixels_;
  std::vector<std::uint8_t> scratch_;
};

}  // namespace ty::bench
