#pragma once
// A whole copy of a rectangle of the root window through shared memory, asked
// for in strips of rows all at once on a connection of its own: while the
// caller handles one strip, the X server is already copying the next.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ty/screen_capture/monitors.hpp"

namespace ty::screen_capture::x11 {

class StripCopy {
 public:
  // Rows of a strip as the server filled them: `rows` rows from `pixels`,
  // `stride` bytes apart, blue-green-red-padding, starting at row `top` of
  // the rectangle.
  using StripHandler = std::function<void(std::uint32_t top, std::uint32_t rows,
                                          const std::uint8_t* pixels, std::size_t stride)>;

  // Nothing when the display cannot be reached this way, has no shared
  // memory or does not keep its pixels as 32-bit blue-green-red words.
  static std::unique_ptr<StripCopy> create(const std::string& display_name);

  struct State;
  explicit StripCopy(std::unique_ptr<State> state);
  ~StripCopy();
  StripCopy(const StripCopy&) = delete;
  StripCopy& operator=(const StripCopy&) = delete;

  // Copies the rectangle (root coordinates, inside the screen), handing
  // each strip in order, top to bottom, to `handle` as soon as it is there.
  // False when the server refused a strip or the connection failed; the
  // strips handed over until then were whole.
  [[nodiscard]] bool copy(const CaptureRect& rect, const StripHandler& handle);

  // Whether the connection has failed or the server refused the shared
  // memory: no copy will work.
  bool broken() const;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace ty::screen_capture::x11
