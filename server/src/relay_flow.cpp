#include "relay_flow.hpp"

namespace ty::server::frame_pool {
namespace {

// Enough for the frames of a few busy relay sessions on one thread.
constexpr std::size_t kKeptPerThread = 16;

std::vector<Frame>& kept() {
  thread_local std::vector<Frame> frames;
  return frames;
}

}  // namespace

Frame take() {
  auto& frames = kept();
  if (frames.empty()) return {};
  Frame frame = std::move(frames.back());
  frames.pop_back();
  return frame;
}

void give(Frame&& frame) {
  auto& frames = kept();
  if (frames.size() >= kKeptPerThread || frame.capacity() == 0) return;
  frame.clear();
  frames.push_back(std::move(frame));
}

}  // namespace ty::server::frame_pool
