#pragma once
// Told, on the capturing thread, of the rows of a whole copy as they become
// final while the rest of the picture is still being copied.
#include <cstdint>

#include "ty/screen_capture/captured_frame.hpp"

namespace ty::screen_capture {

class RowsListener {
 public:
  virtual ~RowsListener() = default;

  // Rows [0, end) of `frame` (its size already set) hold their final pixels,
  // the cursor drawn in; `end` grows from call to call up to the height. The
  // rows below `end` must not be read yet.
  virtual void rows_final(const CapturedFrame& frame, std::uint32_t end) = 0;

  // The rows told so far no longer hold what they held: the copy failed
  // part way and the picture is copied again another way.
  virtual void rows_dropped() = 0;
};

}  // namespace ty::screen_capture
