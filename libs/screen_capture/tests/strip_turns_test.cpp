#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "strip_turns.hpp"
#include "worker_thread.hpp"

namespace ty::screen_capture {
namespace {

// Strips of a picture one byte wide, each row holding its own number; the
// strip `fail_at` cannot be had. Each strip takes a little while, so that
// both threads get turns.
class FakeStrips final : public StripSource {
 public:
  FakeStrips(std::uint32_t height, std::uint32_t strip_rows, std::optional<std::uint32_t> fail_at)
      : height_(height), strip_rows_(strip_rows), fail_at_(fail_at), pixels_(height) {
    for (std::uint32_t y = 0; y < height; ++y) pixels_[y] = static_cast<std::uint8_t>(y);
  }

  Received receive_next(const StripHandler& handle) override {
    calls_.fetch_add(1);
    const std::uint32_t i = next_++;
    const std::uint32_t top = i * strip_rows_;
    if (top >= height_) return Received::AllDone;
    if (fail_at_ && i >= *fail_at_) {
      next_ = (height_ + strip_rows_ - 1) / strip_rows_;  // the rest is dropped
      return Received::Failed;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    handle(top, std::min(strip_rows_, height_ - top), pixels_.data() + top, 1);
    return Received::Strip;
  }

  int calls() const { return calls_.load(); }

 private:
  std::uint32_t height_;
  std::uint32_t strip_rows_;
  std::optional<std::uint32_t> fail_at_;
  std::vector<std::uint8_t> pixels_;
  std::uint32_t next_ = 0;
  std::atomic<int> calls_{0};
};

// The strips of a copy taken by the worker and, when it has nothing to look
// at, by this thread, as the capturer does: every row told was whole when it
// was told, rows come in order, and a failure part way ends the copy as not
// whole with the rows before it kept. Once the copy has ended, a worker
// that comes late takes nothing.
TEST(StripTurns, StripsTakenInTurnsArriveWholeAndInOrder) {
  struct Case {
    std::uint32_t height, strip_rows;
    std::optional<std::uint32_t> fail_at;
  };
  const Case cases[] = {
      {64 * 17 - 8, 64, std::nullopt},  // the last strip short
      {100, 100, std::nullopt},         // one strip
      {640, 64, 3},                     // fails part way
      {640, 64, 0},                     // fails at once
  };
  WorkerThread worker;
  StripTurns turns;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.height << " rows, fails at " << (c.fail_at ? int(*c.fail_at) : -1));
    FakeStrips strips(c.height, c.strip_rows, c.fail_at);
    std::vector<std::uint8_t> target(c.height, 0xFF);
    std::atomic<std::uint32_t> handled_rows{0};
    const StripSource::StripHandler copy = [&](std::uint32_t top, std::uint32_t rows,
                                               const std::uint8_t* pixels, std::size_t) {
      EXPECT_EQ(top, handled_rows.load());  // in order, one at a time
      std::copy(pixels, pixels + rows, target.begin() + top);
      handled_rows.store(top + rows);
    };
    const std::uint64_t number = turns.start(strips, copy);
    worker.run([&turns, number] { turns.help(number); });
    std::uint32_t told = 0;
    for (;;) {
      const StripTurns::Progress progress = turns.progress();
      ASSERT_GE(progress.rows, told);
      for (std::uint32_t y = told; y < progress.rows; ++y) {
        ASSERT_EQ(target[y], static_cast<std::uint8_t>(y));
      }
      if (progress.rows > told) {
        told = progress.rows;
        continue;
      }
      if (progress.over) break;
      if (turns.helped()) {
        turns.wait_beyond(progress);
      } else if (turns.take(number) == StripTurns::Turn::Busy) {
        std::this_thread::yield();
      }
    }
    const bool whole = turns.end();
    EXPECT_EQ(whole, !c.fail_at.has_value());
    EXPECT_EQ(told, c.fail_at ? std::min(c.height, *c.fail_at * c.strip_rows) : c.height);
    worker.wait_idle();

    // A late helper of the copy that ended touches nothing.
    const int calls = strips.calls();
    worker.run([&turns, number] { turns.help(number); });
    worker.wait_idle();
    EXPECT_EQ(turns.take(number), StripTurns::Turn::Over);
    EXPECT_EQ(strips.calls(), calls);
  }
}

// The worker runs jobs one at a time, in the order handed over; destroying
// it lets the job that is running end, then joins the thread.
TEST(WorkerThread, RunsJobsInTurnAndJoinsOnDestruction) {
  std::vector<int> order;
  std::atomic<bool> last_ended{false};
  std::promise<void> go;
  {
    WorkerThread worker;
    worker.run([&, started = go.get_future().share()] {
      started.wait();
      order.push_back(1);
    });
    go.set_value();
    worker.run([&] { order.push_back(2); });
    worker.run([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      order.push_back(3);
      last_ended = true;
    });
  }
  EXPECT_TRUE(last_ended.load());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace ty::screen_capture
