#pragma once
// What keeps a relay's frames moving without a copy or an allocation each:
//  - PassedFrame hands a frame from the end that read it to its peer without copying
//    it, unless it has to wait;
//  - FrameCredit lets the end that reads frames have a few on their way to the peer
//    at once, so that it reads the next while the peer's socket takes the last;
//  - frame_pool keeps the buffers of written frames for the next frames read.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace ty::server {

using Frame = std::vector<std::uint8_t>;

// A data frame on its way from the end that read it to its peer: its bytes, and the
// buffer that holds them when the reader can part with it. A frame written at once is
// never copied; one that has to wait takes over that buffer, or is copied when there
// is none (the bytes lie in the reader's own buffer).
struct PassedFrame {
  std::span<const std::uint8_t> bytes;
  Frame* buffer = nullptr;

  // The frame as a buffer of its own.
  Frame keep() const;
};

class FrameCredit {
 public:
  // Frames one end may have on their way to its peer before it waits.
  static constexpr int kWindow = 4;

  // `wake` runs (on the thread that gave a frame back) when a reader that waited may
  // read again.
  explicit FrameCredit(std::function<void()> wake) : wake_(std::move(wake)) {}

  // The reader passes one frame on. False when the window is now full: the reader
  // waits for wake before it reads again.
  bool take() { return in_flight_.fetch_add(1, std::memory_order_acq_rel) + 1 < kWindow; }

  // The frame is off the relay's hands (written to the peer, or kept for it).
  void give_back() {
    if (in_flight_.fetch_sub(1, std::memory_order_acq_rel) == kWindow) wake_();
  }

 private:
  std::atomic<int> in_flight_{0};
  std::function<void()> wake_;
};

namespace frame_pool {

// A buffer for the next frame, empty, with the capacity of one used before when the
// pool has one.
Frame take();
// Keeps a written frame's buffer for a later take (a few dozen at most).
void give(Frame&& frame);

}  // namespace frame_pool

}  // namespace ty::server
