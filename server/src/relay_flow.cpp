#include "relay_flow.hpp"

#include <mutex>

namespace ty::server::frame_pool {
namespace {

// Enough for the frames of a few busy relay sessions; a frame is read on one thread
// and written on another, so the buffers are shared by all threads.
constexpr std::size_t kKept = 64;

struct Kept {
  std::mutex mutex;
  std::vector<Frame> frames;
};

Kept& kept() {
  static Kept pool;
  return pool;
}

}  // namespace

Frame take() {
  auto& pool = kept();
  std::lock_guard lock(pool.mutex);
  if (pool.frames.empty()) return {};
  Frame frame = std::move(pool.frames.back());
  pool.frames.pop_back();
  return frame;
}

void give(Frame&& frame) {
  if (frame.capacity() == 0) return;
  frame.clear();
  auto& pool = kept();
  std::lock_guard lock(pool.mutex);
  if (pool.frames.size() >= kKept) return;  // dropped after the lock is released
  pool.frames.push_back(std::move(frame));
}

}  // namespace ty::server::frame_pool

namespace ty::server {

Frame PassedFrame::keep() const {
  if (buffer != nullptr && buffer->data() == bytes.data() && buffer->size() == bytes.size()) {
    return std::move(*buffer);
  }
  Frame copy = frame_pool::take();
  copy.assign(bytes.begin(), bytes.end());
  return copy;
}

}  // namespace ty::server
