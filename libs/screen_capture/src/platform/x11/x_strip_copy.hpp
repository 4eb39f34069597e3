#pragma once
// A whole copy of a rectangle of the root window through shared memory, asked
// for in strips of rows all at once on a connection of its own: while the
// caller handles one strip, the X server is already copying the next.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "strip_turns.hpp"
#include "ty/screen_capture/monitors.hpp"

namespace ty::screen_capture::x11 {

class StripCopy final : public StripSource {
 public:
  // Nothing when the display cannot be reached this way, has no shared
  // memory or does not keep its pixels as 32-bit blue-green-red words.
  static std::unique_ptr<StripCopy> create(const std::string& display_name);

  struct State;
  explicit StripCopy(std::unique_ptr<State> state);
  ~StripCopy() override;
  StripCopy(const StripCopy&) = delete;
  StripCopy& operator=(const StripCopy&) = delete;

  // Copies the rectangle (root coordinates, inside the screen), handing
  // each strip in order, top to bottom, to `handle` as soon as it is there.
  // False when the server refused a strip or the connection failed; the
  // strips handed over until then were whole.
  [[nodiscard]] bool copy(const CaptureRect& rect, const StripHandler& handle);

  // The parts of a copy: every strip of the rectangle asked for (false when
  // the connection has failed or no segment could be attached), then the
  // strips received one at a time, in order.
  [[nodiscard]] bool request(const CaptureRect& rect);
  Received receive_next(const StripHandler& handle) override;

  // Whether the connection has failed or the server refused the shared
  // memory: no copy will work.
  bool broken() const;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace ty::screen_capture::x11
