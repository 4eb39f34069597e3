#pragma once
// The rectangle of the monitor being streamed, in virtual-desktop pixels:
// pointer positions from the viewer map onto it.
#include <cstdint>
#include <mutex>
#include <optional>

namespace ty::input_control {

struct CaptureRegion {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t width = 1;   // at least 1
  std::uint32_t height = 1;  // at least 1

  friend bool operator==(const CaptureRegion&, const CaptureRegion&) = default;
};

// The one stored region of a streaming client, empty at first. The stream
// thread sets it on every tick from the monitor it captures and clears it when
// it stops; injection reads it. Safe to share between threads.
class CaptureRegionSlot {
 public:
  // Stores the region; a width or height of 0 is stored as 1.
  void set_capture_region(std::int32_t left, std::int32_t top, std::uint32_t width,
                          std::uint32_t height);
  void clear_capture_region();
  std::optional<CaptureRegion> capture_region() const;

 private:
  mutable std::mutex mutex_;
  std::optional<CaptureRegion> region_;
};

}  // namespace ty::input_control
