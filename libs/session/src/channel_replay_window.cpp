/*
 * Refuses sequence numbers that were already taken or lie too far back, and works out the number
 * after which the next poll should ask. Accepting marks a ring of flags indexed by number modulo
 * size; polling walks up over seen numbers and waits at a gap until its timeout passes.
 */
#include <algorithm>
#include <utility>

#include "ty/session/channel.hpp"

namespace ty::session {

ReplayWindow::ReplayWindow(std::uint64_t size, Clock::duration gap_timeout)
    : size_(std::max<std::uint64_t>(size, 1)), gap_timeout_(gap_timeout), seen_(size_, false) {}

bool ReplayWindow::admissible(std::uint64_t seq) const {
  if (seq == 0) return false;
  if (seq > highest_) return true;
  if (seq <= floor()) return false;
  return !seen(seq);
}

bool ReplayWindow::accept(std::uint64_t seq, Clock::time_point now) {
  if (!admissible(seq)) return false;
  if (seq > highest_) {
    // Numbers entering the window have not been seen yet.
    if (seq - highest_ >= size_) {
      std::fill(seen_.begin(), seen_.end(), false);
    } else {
      // Clears slots reused by skipped numbers: with size 4, going from 5 to 8 clears slots 2 and
      // 3 for 6 and 7.
      for (std::uint64_t n = highest_ + 1; n < seq; ++n) seen_[n % size_] = false;
    }
    highest_ = seq;
    raises_.emplace_back(seq, now);
  }
  seen_[seq % size_] = true;
  return true;
}

std::uint64_t ReplayWindow::poll_after(Clock::time_point now) {
  complete_ = std::max(complete_, floor());
  while (complete_ < highest_) {
    const std::uint64_t next = complete_ + 1;
    while (!raises_.empty() && raises_.front().first <= complete_) raises_.pop_front();
    if (seen(next)) {
      complete_ = next;
      continue;
    }
    // `next` has been missing since the first number above it arrived.
    if (raises_.empty() || now - raises_.front().second < gap_timeout_) break;
    complete_ = next;
  }
  // A skip is handed out once; exchange resets it, so the next poll uses complete_ again.
  if (skip_to_ > complete_) return std::exchange(skip_to_, 0);
  skip_to_ = 0;
  return complete_;
}

void ReplayWindow::note_reply(bool delivered, std::uint64_t reply_highest) {
  skip_to_ = delivered ? 0 : reply_highest;
}

}  // namespace ty::session
