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
#include <utility>
#include <vector>

namespace ty::server {

// An allocator whose vectors grow without zero-filling their new bytes: a frame's
// buffer grows just before a socket or a copy writes into it, and only the bytes
// written count as the frame.
template <class T>
struct UnfilledAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UnfilledAllocator<U>;
  };
  UnfilledAllocator() = default;
  template <class U>
  UnfilledAllocator(const UnfilledAllocator<U>& /*other*/) noexcept {}

  template <class U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <class U, class... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};

using Frame = std::vector<std::uint8_t, UnfilledAllocator<std::uint8_t>>;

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
  // What one end may have on its way to its peer before it waits: at most `frames`
  // frames and, unless the only one, at most `bytes` bytes.
  struct Window {
    std::uint64_t frames = 4;
    std::uint64_t bytes = std::uint64_t{1} << 39;
  };

  // `wake` runs (on the thread that gave a frame back) when a reader that waited may
  // read again: once the frames on their way have fallen to half the window (frames and
  // bytes), so that a reader held back by a slower peer reads a run of frames per wake
  // rather than one frame each time one is given back.
  FrameCredit(Window window, std::function<void()> wake)
      : window_(window), wake_(std::move(wake)) {}

  // The reader passes one frame of `bytes` on. False when the window is now full: the
  // reader waits for wake before it reads again.
  bool take(std::size_t bytes) {
    const auto [before, after] = change([&](std::uint64_t now) {
      const std::uint64_t next = now + counted(bytes);
      // Marked in the same step, so that every later give_back sees that a reader waits.
      return full(next) ? next | kWaiting : next;
    });
    return (after & kWaiting) == 0;
  }

  // The frame of `bytes` is off the relay's hands (written to the peer, or kept for it).
  void give_back(std::size_t bytes) {
    const auto [before, after] = change([&](std::uint64_t now) {
      const std::uint64_t next = now - counted(bytes);
      return (next & kWaiting) != 0 && half_empty(next) ? next & ~kWaiting : next;
    });
    if ((before & kWaiting) != 0 && (after & kWaiting) == 0) wake_();
  }

 private:
  // Replaces the count by next(count) in one atomic step; the count before and after.
  template <class Next>
  std::pair<std::uint64_t, std::uint64_t> change(Next next) {
    std::uint64_t before = in_flight_.load(std::memory_order_relaxed);
    std::uint64_t after = 0;
    do {
      after = next(before);
    } while (!in_flight_.compare_exchange_weak(before, after, std::memory_order_acq_rel,
                                               std::memory_order_relaxed));
    return {before, after};
  }

  // Frames in bits 40 to 62, bytes in the low 40 (far more than a window ever holds);
  // the top bit says that the reader waits.
  static constexpr int kFrameShift = 40;
  static constexpr std::uint64_t kBytesMask = (std::uint64_t{1} << kFrameShift) - 1;
  static constexpr std::uint64_t kWaiting = std::uint64_t{1} << 63;

  static std::uint64_t counted(std::size_t bytes) {
    return (std::uint64_t{1} << kFrameShift) + bytes;
  }
  static std::uint64_t frames(std::uint64_t in_flight) {
    return (in_flight & ~kWaiting) >> kFrameShift;
  }
  bool full(std::uint64_t in_flight) const {
    return frames(in_flight) >= window_.frames || (in_flight & kBytesMask) >= window_.bytes;
  }
  // An empty window meets this: a reader that waits is woken by the last frame given
  // back at the latest.
  bool half_empty(std::uint64_t in_flight) const {
    return frames(in_flight) <= window_.frames / 2 && (in_flight & kBytesMask) <= window_.bytes / 2;
  }

  const Window window_;
  std::atomic<std::uint64_t> in_flight_{0};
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
