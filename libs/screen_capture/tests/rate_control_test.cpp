/*
 * Checks the controller that adapts quality, scale and frame rate to the link, and the statistics
 * that measure the link. The controller tests set its public fields to a starting point, send
 * feedback or timings, and read the same fields back, so the order of calls within a test matters.
 * The statistics tests pass in their own times, so windows and delays come out exact without
 * waiting. Averages, limits and rounding are pinned with worked numbers.
 */
#include <gtest/gtest.h>

#include "ty/screen_capture/rate_control.hpp"

namespace ty::screen_capture {
namespace {

// Only latency and backlog vary between the tests; the other values stay fixed.
StreamFeedback feedback(std::uint32_t latency, std::uint32_t backlog) {
  return {1, latency, 15, backlog, 3};
}

TEST(RateController, CalmFeedbackRaisesQualityUpTo82) {
  RateController rc;
  rc.fps_cap = 10;
  rc.on_feedback(feedback(150, 0));
  // Each calm report adds 3 to the starting quality of 70, so the limit of 82 is reached on the
  // fourth: 73, 76, 79, 82.
  EXPECT_EQ(rc.quality, 73);
  EXPECT_EQ(rc.scale_percent, 100);
  EXPECT_EQ(rc.fps_cap, 15u);
  for (int i = 0; i < 3; ++i) rc.on_feedback(feedback(150, 0));
  EXPECT_EQ(rc.quality, 82);
  rc.on_feedback(feedback(150, 0));
  EXPECT_EQ(rc.quality, 82);
}

TEST(RateController, CalmFeedbackRestoresScaleBeforeQuality) {
  RateController rc;
  rc.scale_percent = 75;
  rc.on_feedback(feedback(150, 0));
  // Scale comes back in steps of 10, and 95 stops at 100. Quality stays at 70 in both calls,
  // because one report raises either scale or quality, not both.
  EXPECT_EQ(rc.scale_percent, 85);
  rc.scale_percent = 95;
  rc.on_feedback(feedback(150, 0));
  EXPECT_EQ(rc.scale_percent, 100);
  EXPECT_EQ(rc.quality, 70);
  rc.congested = true;  // a congested link raises nothing
  rc.on_feedback(feedback(150, 0));
  EXPECT_EQ(rc.quality, 70);
}

TEST(RateController, BacklogAndLatencyLowerTheStream) {
  RateController backlog;
  backlog.on_feedback(feedback(100, 4));
  // A backlog of 4 costs 8 points of quality and 10 of scale, even though the latency is low.
  EXPECT_EQ(backlog.quality, 62);
  EXPECT_EQ(backlog.scale_percent, 90);
  EXPECT_EQ(backlog.fps_cap, 8u);

  RateController latency;
  latency.on_feedback(feedback(2000, 0));
  // One sample of 2000 moves the average only to 890, so the milder step applies: quality loses 3
  // and scale stays.
  EXPECT_DOUBLE_EQ(latency.latency_avg_ms, 890.0);  // second rule, not the first
  EXPECT_EQ(latency.quality, 67);
  EXPECT_EQ(latency.scale_percent, 100);
  EXPECT_EQ(latency.fps_cap, 10u);

  RateController floors;
  floors.quality = 43;
  floors.scale_percent = 72;
  floors.on_feedback(feedback(0, 9));
  // 43 - 8 and 72 - 10 would give 35 and 62; the floors are 40 and 70.
  EXPECT_EQ(floors.quality, 40);
  EXPECT_EQ(floors.scale_percent, 70);
}

TEST(RateController, TargetFps) {
  RateController rc;
  CaptureSettings settings;
  rc.fps = 12;
  rc.fps_cap = 8;
  // The lower of fps and fps_cap wins, but never less than 5, as the cap of 3 shows next.
  EXPECT_EQ(rc.target_fps(settings), 8u);
  rc.fps_cap = 3;
  EXPECT_EQ(rc.target_fps(settings), 5u);
  rc.auto_fps = false;
  // With automatic control off, the cap of 3 still set above has no effect, and the automatic
  // setting means 15.
  const std::pair<Fps, std::uint32_t> fixed[] = {
      {Fps::f15, 15}, {Fps::f30, 30}, {Fps::f60, 60}, {Fps::automatic, 15}};
  for (auto [fps, rate] : fixed) {
    settings.fps = fps;
    EXPECT_EQ(rc.target_fps(settings), rate);
  }
}

TEST(RateController, Oversize) {
  RateController rc;
  rc.quality = 45;
  rc.on_oversize();
  EXPECT_EQ(rc.quality, 40);
  rc.on_oversize();
  EXPECT_EQ(rc.quality, 40);
}

TEST(RateController, TimingsAveragesAndSlowCaptureLowersScaleOnTheFifthCall) {
  RateController rc;
  rc.on_timings(40, 10, 66);
  // The average keeps 70 % of the old value and takes 30 % of the new one. From a start of 60, a
  // sample of 40 gives 42 + 12 = 54; the send average starts at 0 and gives 3.
  EXPECT_DOUBLE_EQ(rc.capture_encode_avg_ms, 54.0);
  EXPECT_DOUBLE_EQ(rc.send_avg_ms, 3.0);
  EXPECT_EQ(rc.fps, 15u);

  RateController slow;
  // The same rule with samples of 300: 0.7 × 60 + 90 = 132, then 0.7 × 132 + 90 = 182.4, and so
  // on.
  const double averages[] = {132.0, 182.4, 217.68, 242.376, 259.6632};
  for (int i = 0; i < 5; ++i) {
    slow.on_timings(300, 0, 66);
    EXPECT_NEAR(slow.capture_encode_avg_ms, averages[i], 1e-9);
    EXPECT_EQ(slow.scale_percent, i < 4 ? 100 : 95) << "call " << i + 1;
  }
  EXPECT_EQ(slow.fps, 5u);  // 1000 / (1.1 × 259.66) = 3.5, limited to 5
}

TEST(RateController, CongestionHysteresis) {
  RateController rc;
  // 26.4 is 40 % of the 66 ms frame interval. Congestion starts only above it, so a value near the
  // limit does not switch it on.
  rc.send_avg_ms = 26.4;
  rc.on_timings(0, 26, 66);  // average 26.28: not above 26.4
  EXPECT_FALSE(rc.congested);
  int calls = 0;
  // The first call lifts the average to 0.7 × 26.28 + 30 = 48.4, so the link is congested from
  // then on and each call takes 2 from quality.
  while (rc.quality > 40) {
    rc.on_timings(0, 100, 66);
    ++calls;
    EXPECT_TRUE(rc.congested);
  }
  EXPECT_EQ(calls, 15);  // 70 → 40 by 2
  rc.on_timings(0, 100, 66);
  // Scale starts to fall, by 5 a call, only once quality has reached its floor of 40.
  EXPECT_EQ(rc.scale_percent, 95);
  for (int i = 0; i < 10; ++i) rc.on_timings(0, 100, 66);
  // Five of the ten calls bring 95 down to 70; the rest must not go lower.
  EXPECT_EQ(rc.scale_percent, 70);

  // Falls back to 15 %–40 %: stays congested; below 9.9 ms it clears.
  rc.send_avg_ms = 15.0;
  rc.on_timings(0, 15, 66);
  EXPECT_TRUE(rc.congested);
  rc.send_avg_ms = 9.0;
  rc.on_timings(0, 9, 66);
  EXPECT_FALSE(rc.congested);
}

TEST(LinkStats, LossCountingAndHalving) {
  LinkStats stats;
  for (std::uint64_t seq : {5, 6, 9}) stats.record_message(seq, 10);
  // The first message sets the starting point, so 0 to 4 are not missed. Then 7 and 8 are, and 2
  // lost of 5 expected is 40 %.
  EXPECT_EQ(stats.lost(), 2u);
  EXPECT_EQ(stats.received(), 3u);
  EXPECT_EQ(stats.report().packet_loss_pct, 40u);

  LinkStats back;
  back.record_message(9, 1);
  back.record_message(7, 1);
  // A number that goes backwards is no loss; counting simply continues from it, so 8 is expected
  // next.
  EXPECT_EQ(back.lost(), 0u);
  EXPECT_EQ(back.next_seq(), 8u);

  LinkStats many;
  for (std::uint64_t seq = 1; seq <= 2000; ++seq) many.record_message(seq, 1);
  EXPECT_EQ(many.received(), 2000u);
  many.record_message(2001, 1);
  // Message 2001 triggers the halving, and 2001 / 2 rounds down to 1000. Older messages thus weigh
  // less and less.
  EXPECT_EQ(many.received(), 1000u);

  LinkStats top;
  top.record_message(0, 1);
  top.record_message(UINT64_MAX, 1);  // a huge gap saturates instead of wrapping
  EXPECT_EQ(top.next_seq(), UINT64_MAX);
  // About 2^64 messages are lost here, so multiplying by 100 in 64 bits would overflow on the way
  // to the percentage.
  EXPECT_EQ(top.report().packet_loss_pct, 100u);
}

TEST(LinkStats, BitrateWindowClosesAfterOneSecond) {
  const auto start = LinkStats::Clock::time_point{} + std::chrono::hours(1);
  LinkStats stats(start);
  stats.add_bytes(100'000, start + std::chrono::milliseconds(500));
  EXPECT_EQ(stats.bitrate_kbps(), 0u);
  stats.add_bytes(150'000, start + std::chrono::milliseconds(2000));
  EXPECT_EQ(stats.bitrate_kbps(), 1000u);  // 250 kB × 8 / 2 s
  // Only half a second into the new window, so the single byte does not yet count.
  stats.add_bytes(1, start + std::chrono::milliseconds(2500));
  EXPECT_EQ(stats.bitrate_kbps(), 1000u);  // kept until the next window closes
}

TEST(LinkStats, PongGivesPingAndOffsetAndLowestPingSampleDecides) {
  const std::uint64_t now = 1'700'000'000'000;
  LinkStats stats;
  EXPECT_EQ(stats.estimate_latency(now, now), std::nullopt);
  // Ping sent at now - 120, client clock 1,000 ms ahead, answered half way.
  stats.record_pong(now - 120, PingKind::Pong, now - 60 + 1000, now);
  EXPECT_EQ(stats.ping_ms(), 120u);
  // The answer was stamped now + 940 at the assumed midpoint now - 60, which gives an offset of
  // 1000. A picture stamped now + 950 on the client clock was therefore made 50 ms ago.
  EXPECT_EQ(stats.estimate_latency(now + 1000 - 50, now), 50u);

  // Eight slower samples with another offset push the first out only on the ninth.
  for (int i = 0; i < 7; ++i) stats.record_pong(now - 400, PingKind::Pong, now - 200 + 5000, now);
  // Eight samples are held. The one with a ping of 120 beats the seven with 400, because a short
  // round trip leaves less room for error in the offset.
  EXPECT_EQ(stats.estimate_latency(now + 1000 - 50, now), 50u);  // old but fastest
  stats.record_pong(now - 400, PingKind::Pong, now - 200 + 5000, now);
  EXPECT_EQ(stats.estimate_latency(now + 5000 - 50, now), 50u);

  // A ping only sets the ping time; a clock that went back changes nothing.
  stats.record_pong(now - 30, PingKind::Ping, 0, now);
  EXPECT_EQ(stats.ping_ms(), 30u);
  stats.record_pong(now + 10, PingKind::Pong, 0, now);
  // This send time lies 10 ms ahead of now, so an unsigned difference would wrap to a huge ping.
  EXPECT_EQ(stats.ping_ms(), 30u);
  stats.record_pong(now - 50'000, PingKind::Ping, 0, now);
  EXPECT_EQ(stats.ping_ms(), 10'000u);

  // Delays are limited to 0 ... 10,000.
  EXPECT_EQ(stats.estimate_latency(now + 5000 + 100, now), 0u);
  EXPECT_EQ(stats.estimate_latency(0, now), 10'000u);
}

TEST(LinkStats, ReportScoresAndGrades) {
  // Each row sits next to a grade boundary, so that a wrong deduction changes the grade.
  struct Case {
    // In these rows a base of 100, 90 or 75 depends on fps, and ping costs one point per 20 ms up
    // to 35. 70 still grades excellent and 69 good; 40 is still good and 35 poor.
    std::uint32_t fps, ping, latency, bytes_in_2s;
    bool gap;  // one message of three lost: 33 %, which costs the full 40
    ConnectionQuality grade;
  } cases[] = {
      {12, 40, 60, 750'000, false, ConnectionQuality::excellent},  // 100 − 2 − 2 = 96
      {4, 400, 500, 750'000, false, ConnectionQuality::poor},      // 75 − 20 − 20 = 35
      {9, 400, 0, 750'000, false, ConnectionQuality::excellent},   // 90 − 20 = 70
      {12, 400, 0, 750'000, true, ConnectionQuality::good},        // 100 − 20 − 40 = 40
      {12, 420, 0, 37'500, false, ConnectionQuality::good},  // 150 kbit/s: 100 − 21 − 10 = 69
      {12, 600, 0, 0, false, ConnectionQuality::excellent},  // not measured: 100 − 30 = 70
      {12, 10'000, 10'000, 750'000, false, ConnectionQuality::poor},  // caps: 100 − 35 − 35 = 30
  };
  const auto start = LinkStats::Clock::time_point{} + std::chrono::hours(1);
  for (const auto& c : cases) {
    LinkStats stats(start);
    stats.record_message(1, 0, start);
    // Jumping from 1 to 3 makes message 2 the lost one.
    stats.record_message(c.gap ? 3 : 2, 0, start);
    // Two seconds close the window, so 750,000 bytes become 3000 kbit/s.
    stats.add_bytes(c.bytes_in_2s, start + std::chrono::seconds(2));
    stats.set_fps_shown(c.fps);
    stats.set_latency(c.latency);
    // The send time of 1000 is arbitrary; only the difference, c.ping, counts.
    if (c.ping) stats.record_pong(1000, PingKind::Ping, 0, 1000 + c.ping);
    const LinkReport r = stats.report();
    EXPECT_EQ(r.fps, c.fps);
    EXPECT_EQ(r.ping_ms, c.ping);
    EXPECT_EQ(r.latency_ms, c.latency);
    EXPECT_EQ(r.bitrate_kbps, c.bytes_in_2s * 8 / 2 / 1000);
    EXPECT_EQ(r.grade, c.grade) << c.fps << " " << c.ping << " " << c.latency;
  }
  // No row above grades as fair, so its word is checked here.
  EXPECT_EQ(connection_quality_word(ConnectionQuality::fair), "fair");
  EXPECT_EQ(connection_quality_word(ConnectionQuality::poor), "poor");
}

}  // namespace
}  // namespace ty::screen_capture
