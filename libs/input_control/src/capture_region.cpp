/*
 * Guards one optional region with a mutex; it is replaced, emptied or copied out whole, so a
 * reader never sees the edges of two regions mixed.
 */
#include "ty/input_control/capture_region.hpp"

#include <algorithm>

namespace ty::input_control {

void CaptureRegionSlot::set_capture_region(std::int32_t left, std::int32_t top, std::uint32_t width,
                                           std::uint32_t height) {
  // Built before locking, so the mutex covers just the assignment.
  const CaptureRegion region{left, top, std::max(width, 1u), std::max(height, 1u)};
  std::lock_guard lock(mutex_);
  region_ = region;
}

void CaptureRegionSlot::clear_capture_region() {
  std::lock_guard lock(mutex_);
  region_.reset();
}

std::optional<CaptureRegion> CaptureRegionSlot::capture_region() const {
  std::lock_guard lock(mutex_);
  return region_;
}

}  // namespace ty::input_control
