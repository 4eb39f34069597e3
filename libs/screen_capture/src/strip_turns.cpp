#include "strip_turns.hpp"

#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace ty::screen_capture {
namespace {

// Tells the processor that this thread spins, waiting for another.
void pause_processor() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

}  // namespace

void relax(std::uint32_t& spins) {
  if (++spins % 64 == 0) {
    std::this_thread::yield();
    return;
  }
  pause_processor();
}

bool StripTurns::lock_turn() {
  return !turn_.exchange(true, std::memory_order_acquire);
}

void StripTurns::wait_for_turn() {
  std::uint32_t spins = 0;
  while (!lock_turn()) relax(spins);
}

std::uint64_t StripTurns::start(StripSource& strips, const StripSource::StripHandler& handle) {
  wait_for_turn();
  current_ = ++started_;
  strips_ = &strips;
  handle_ = &handle;
  whole_ = true;
  helped_.store(false, std::memory_order_relaxed);
  progress_.store(0, std::memory_order_relaxed);
  const std::uint64_t copy = current_;
  unlock_turn();
  return copy;
}

StripTurns::Turn StripTurns::take(std::uint64_t copy) {
  if (!lock_turn()) return Turn::Busy;
  Turn turn = Turn::Over;
  const Progress now = unpack(progress_.load(std::memory_order_relaxed));
  if (current_ == copy && !now.over) {
    const auto received =
        strips_->receive_next([this](std::uint32_t top, std::uint32_t rows,
                                     const std::uint8_t* pixels, std::size_t stride) {
          (*handle_)(top, rows, pixels, stride);
          publish({top + rows, false});
        });
    if (received == StripSource::Received::Strip) {
      turn = Turn::Taken;
    } else {
      whole_ = received == StripSource::Received::AllDone;
      publish({now.rows, true});
    }
  }
  unlock_turn();
  return turn;
}

void StripTurns::publish(Progress p) {
  progress_.store(pack(p), std::memory_order_release);
  progress_.notify_all();
}

void StripTurns::wait_beyond(Progress seen) const {
  const std::uint32_t word = pack(seen);
  for (int i = 0; i < 256; ++i) {
    if (progress_.load(std::memory_order_acquire) != word) return;
    pause_processor();
  }
  progress_.wait(word, std::memory_order_acquire);
}

void StripTurns::help(std::uint64_t copy) {
  // Marked under the turn, so that it is not taken for a copy started later.
  wait_for_turn();
  if (current_ == copy) helped_.store(true, std::memory_order_release);
  unlock_turn();
  std::uint32_t spins = 0;
  for (;;) {
    const Turn turn = take(copy);
    if (turn == Turn::Over) return;
    if (turn == Turn::Busy) relax(spins);
  }
}

bool StripTurns::end() {
  wait_for_turn();
  current_ = 0;
  strips_ = nullptr;
  handle_ = nullptr;
  const bool whole = whole_ && unpack(progress_.load(std::memory_order_relaxed)).over;
  unlock_turn();
  return whole;
}

}  // namespace ty::screen_capture
