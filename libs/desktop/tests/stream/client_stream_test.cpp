#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "stream_fakes.hpp"
#include "ty/desktop/stream/client_stream.hpp"
#include "ty/input_control/input_events.hpp"
#include "ty/screen_capture/frame_packet.hpp"
#include "ty/screen_capture/jpeg.hpp"
#include "ty/screen_capture/monitor_list.hpp"
#include "ty/screen_capture/ping.hpp"
#include "ty/testing/log_capture.hpp"

namespace ty::desktop::stream {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace sc = screen_capture;
namespace ic = input_control;

// A smooth picture with a few hard edges: compresses like a desktop.
std::shared_ptr<sc::CapturedFrame> desktop_picture(std::uint32_t width, std::uint32_t height) {
  auto frame = std::make_shared<sc::CapturedFrame>();
  frame->width = width;
  frame->height = height;
  frame->pixels.resize(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      auto* p = &frame->pixels[(std::size_t{y} * width + x) * 4];
      p[0] = static_cast<std::uint8_t>(x / 5);
      p[1] = static_cast<std::uint8_t>(y / 3);
      p[2] = (x / 100 + y / 100) % 2 ? 200 : 40;
    }
  }
  return frame;
}

void fill_noise(sc::CapturedFrame& frame, unsigned seed) {
  std::mt19937 random(seed);
  for (auto& byte : frame.pixels) byte = static_cast<std::uint8_t>(random());
}

// Paints a rectangle of the screen in one colour.
void paint(sc::CapturedFrame& frame, std::uint32_t x0, std::uint32_t y0, std::uint32_t w,
           std::uint32_t h, std::uint8_t value) {
  for (std::uint32_t y = y0; y < y0 + h; ++y) {
    for (std::uint32_t x = x0; x < x0 + w; ++x) {
      auto* p = &frame.pixels[(std::size_t{y} * frame.width + x) * 4];
      p[0] = p[1] = p[2] = value;
    }
  }
}

ty::session::Bytes ping_message(std::uint64_t sent_at) {
  const auto ping = sc::encode_ping(sent_at);
  return ty::session::Bytes(ping.begin(), ping.end());
}

const std::vector<sc::MonitorInfo> kTwoMonitors{{0, 640, 360, 0, 0, true},
                                                {1, 640, 360, 640, 0, false}};

class ClientTick : public ::testing::Test {
 protected:
  FakeTime time;
  std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>();
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  std::shared_ptr<sc::CapturedFrame> screen = desktop_picture(1280, 360);
  std::shared_ptr<InjectorLog> input = std::make_shared<InjectorLog>();
  SharedCaptureSettings capture = std::make_shared<core::GuardedMutex<CaptureSettings>>();
  SessionSwitches switches = switches_all(true);
  SharedFlag stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<int> captures;
  std::shared_ptr<int> listings;
  std::shared_ptr<std::vector<sc::MonitorInfo>> layout;
  std::shared_ptr<std::vector<std::chrono::milliseconds>> waits;
  std::shared_ptr<bool> changes_waiting;
  std::shared_ptr<bool> tells_changes;
  // When the fake screen is drawn on.
  std::shared_ptr<std::deque<std::chrono::steady_clock::time_point>> drawings;
  std::function<void()> during_capture;

  std::unique_ptr<ClientStream> make_stream(std::vector<sc::MonitorInfo> monitors = kTwoMonitors) {
    auto capturer = std::make_unique<FakeCapturer>(screen, std::move(monitors));
    captures = capturer->captures;
    listings = capturer->listings;
    layout = capturer->monitors;
    waits = capturer->waits;
    changes_waiting = capturer->changes_waiting;
    tells_changes = capturer->tells_changes;
    drawings = capturer->drawings;
    capturer->time = &time;
    capturer->on_capture = [this] {
      if (during_capture) during_capture();
    };
    ClientStreamInputs inputs;
    inputs.app = app;
    inputs.channel = channel;
    inputs.capture = capture;
    inputs.switches = switches;
    inputs.stop = stop;
    inputs.capturer = std::move(capturer);
    inputs.injector = std::make_unique<FakeInjector>(input);
    inputs.clock = time.clock();
    return std::make_unique<ClientStream>(std::move(inputs));
  }

  std::unique_ptr<ClientStream> stream = make_stream();

  std::optional<std::chrono::microseconds> tick(std::chrono::milliseconds after = 100ms) {
    time.advance(after);
    return stream->tick();
  }

  // The frame messages sent since the last look, parsed.
  std::vector<sc::FramePacket> frames() {
    std::vector<sc::FramePacket> out;
    for (const auto& tag : {"TYF2", "TYT2"}) {
      for (const auto& message : channel->take(tag))
        out.push_back(*sc::parse_frame_packet(message));
    }
    return out;
  }

  void set_settings(const CaptureSettings& settings) {
    channel->push(*encode_capture_settings_message(settings));
  }

  // The stream's own settings (as a settings message would leave them), paced at `fps`.
  void pace_at(Fps fps) {
    CaptureSettings fixed;
    fixed.fps = fps;
    *capture->lock().value() = fixed;
  }
};

TEST_F(ClientTick, FirstTickSendsTheMonitorListAndAFullFrameThenOnlyChanges) {
  tick();
  auto lists = channel->take("TYMN");
  ASSERT_EQ(lists.size(), 1u);
  auto list = sc::parse_monitor_list(lists[0]);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->monitors, kTwoMonitors);
  EXPECT_EQ(list->selected, "primary");

  auto sent = frames();
  ASSERT_EQ(sent.size(), 1u);
  const auto& full = std::get<sc::FullFramePacket>(sent[0]);
  EXPECT_EQ(full.width, 640);
  EXPECT_EQ(full.height, 360);
  EXPECT_EQ(full.quality, 70);
  EXPECT_EQ(full.timestamp, time.unix_ms);
  EXPECT_EQ(stream->region().capture_region(), (ic::CaptureRegion{0, 0, 640, 360}));

  tick();  // nothing changed, no poll due
  EXPECT_TRUE(channel->sent.empty());

  paint(*screen, 70, 70, 10, 10, 255);
  tick();
  sent = frames();
  ASSERT_EQ(sent.size(), 1u);
  const auto& tiles = std::get<sc::TilesPacket>(sent[0]);
  ASSERT_EQ(tiles.tiles.size(), 1u);
  EXPECT_EQ(tiles.tiles[0].column, 1);
  EXPECT_EQ(tiles.tiles[0].row, 1);
  EXPECT_EQ(tiles.tile_size, 64);
}

TEST_F(ClientTick, SettingsMessageActsFromTheNextTickAndQualityStaysTheControllers) {
  tick();
  channel->sent.clear();
  CaptureSettings asked;
  asked.monitor = "1";
  asked.quality = 30;
  asked.scale_percent = 50;
  set_settings(asked);
  tick();  // reads the message; this tick still captures the primary monitor
  EXPECT_TRUE(frames().empty());
  {
    auto shared = capture->lock();
    EXPECT_EQ((*shared)->monitor, "1");
    EXPECT_EQ((*shared)->quality, stream->rate().quality);  // written back
    EXPECT_EQ((*shared)->scale_percent, stream->rate().scale_percent);
  }

  tick();
  auto lists = channel->take("TYMN");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(sc::parse_monitor_list(lists[0])->selected, "1");
  auto sent = frames();
  ASSERT_EQ(sent.size(), 1u);
  const auto& full = std::get<sc::FullFramePacket>(sent[0]);
  EXPECT_EQ(full.width, 640);  // captured at the controller's scale, not 50 %
  EXPECT_EQ(stream->region().capture_region(), (ic::CaptureRegion{640, 0, 640, 360}));
  auto decoded = sc::decode_jpeg_to_bgra(full.jpeg);
  ASSERT_TRUE(decoded);
  // The second monitor's left edge is dark blue-ish (x / 5 from 128 up).
  EXPECT_NEAR(decoded->pixels[0], 128, 8);
}

TEST_F(ClientTick, AFullFrameFollowsFortyTileFramesAndQuietTicksDoNotCount) {
  tick();
  frames();
  for (int i = 0; i < 40; ++i) {
    tick();  // unchanged: nothing sent, not counted
    ASSERT_TRUE(frames().empty()) << i;
    paint(*screen, 0, 0, 8, 8, static_cast<std::uint8_t>(i * 5));
    tick();
    ASSERT_TRUE(std::holds_alternative<sc::TilesPacket>(frames().at(0))) << i;
  }
  tick();  // unchanged, but forty tile frames are enough
  auto sent = frames();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<sc::FullFramePacket>(sent[0]));
}

TEST_F(ClientTick, AFrameThatWasNotSentMakesTheNextOneFull) {
  tick();
  frames();
  paint(*screen, 0, 0, 8, 8, 255);
  channel->accept_sends = false;
  tick();
  channel->accept_sends = true;
  tick();  // nothing changed since, yet the viewer never got the tiles
  auto sent = frames();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<sc::FullFramePacket>(sent[0]));
}

TEST_F(ClientTick, OversizedFrameIsReencodedAtLowerQualitiesCarryingTheQualityUsed) {
  screen = desktop_picture(1280, 720);
  fill_noise(*screen, 1);
  stream = make_stream({{0, 1280, 720, 0, 0, true}});
  // What each quality of the back-off gives for this picture.
  std::vector<std::pair<std::uint8_t, std::size_t>> sizes;
  for (std::uint8_t q : {70, 55, 40, 25}) {
    auto jpeg = sc::encode_jpeg(screen->pixels, 1280, 720, q);
    sizes.emplace_back(q, sc::encode_full_frame_packet(1280, 720, *jpeg, q, 0).size());
  }
  ASSERT_GT(sizes[0].second, kMaxFramePacketBytes) << "the picture must start too large";
  std::optional<std::uint8_t> expected;
  for (std::size_t i = 1; i < sizes.size() && !expected; ++i) {
    if (sizes[i].second <= kMaxFramePacketBytes) expected = sizes[i].first;
  }
  ASSERT_TRUE(expected) << "the picture must fit at some quality";

  tick();
  auto sent = frames();
  ASSERT_EQ(sent.size(), 1u);
  const auto& full = std::get<sc::FullFramePacket>(sent[0]);
  EXPECT_EQ(full.quality, *expected);
  EXPECT_LE(sc::encode_full_frame_packet(1280, 720, full.jpeg, full.quality, 0).size(),
            kMaxFramePacketBytes);
  EXPECT_EQ(stream->rate().quality, 60);  // the controller's one step down
}

TEST_F(ClientTick, FrameTooLargeEvenAtTheLowestQualityIsNotSentAndTheScaleDrops) {
  screen = desktop_picture(1920, 1080);
  fill_noise(*screen, 2);
  stream = make_stream({{0, 1920, 1080, 0, 0, true}});
  std::vector<sc::FramePacket> sent;
  std::uint8_t scale = 100;
  for (int i = 0; i < 5 && sent.empty(); ++i) {
    tick();
    sent = frames();
    if (sent.empty()) {
      EXPECT_EQ(stream->rate().scale_percent, scale - 10);  // the next one is smaller
      scale = stream->rate().scale_percent;
    }
  }
  EXPECT_LT(scale, 100);
  ASSERT_EQ(sent.size(), 1u);
  const auto& full = std::get<sc::FullFramePacket>(sent[0]);  // whole, never tiles
  EXPECT_EQ(full.width, 1920 * scale / 100);
}

TEST_F(ClientTick, InputIsInjectedWithinTheSwitchesAndHeldInputIsReleased) {
  ty::testing::LogCapture logs;
  tick();
  channel->sent.clear();
  switches.mouse->store(false);
  channel->push(*ic::encode_mouse_packet({ic::MouseEvent::Move{0.5f, 0.5f}}));
  channel->push(*ic::encode_keyboard_packet({ic::KeyboardEvent::KeyDown{"KeyA", "a"}}));
  channel->push(ping_message(1234));
  tick();
  EXPECT_EQ(input->releases, 1);  // the mouse switch went off
  ASSERT_EQ(input->ops.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ic::KeyInput>(input->ops[0]));
  EXPECT_NE(logs.all().find("mouse event ignored"), std::string::npos);
  auto pongs = channel->take("TYPG");
  ASSERT_EQ(pongs.size(), 1u);
  auto pong = sc::parse_ping_or_pong(pongs[0]);
  EXPECT_EQ(pong->kind, sc::PingKind::Pong);
  EXPECT_EQ(pong->first, 1234u);
  EXPECT_EQ(pong->second, time.unix_ms);

  switches.mouse->store(true);
  channel->push(*ic::encode_mouse_packet({ic::MouseEvent::Move{0.5f, 0.5f}}));
  tick();
  ASSERT_EQ(input->ops.size(), 2u);
  EXPECT_EQ(std::get<ic::PointerMove>(input->ops[1]), (ic::PointerMove{320, 180}));

  stop->store(true);
  EXPECT_FALSE(tick());
  EXPECT_EQ(input->releases, 2);
  EXPECT_FALSE(stream->region().capture_region());
}

TEST_F(ClientTick, AStoppedStreamLeavesItsSuccessorsRegionAlone) {
  tick();
  auto successor_stop = std::exchange(stop, std::make_shared<std::atomic<bool>>(false));
  auto successor = make_stream();
  successor->tick();
  successor_stop->store(true);
  EXPECT_FALSE(stream->tick());
  EXPECT_TRUE(successor->region().capture_region());
}

TEST_F(ClientTick, WithoutTheScreenGrantNothingIsCaptured) {
  switches.screen->store(false);
  tick();
  tick();
  EXPECT_EQ(*captures, 0);
  EXPECT_TRUE(frames().empty());
  EXPECT_EQ(channel->take("TYMN").size(), 1u);  // the viewer still learns the monitors
  switches.screen->store(true);
  tick();
  EXPECT_EQ(frames().size(), 1u);
}

TEST_F(ClientTick, MonitorListIsResentEveryThirtySecondsAndRetriedAfterAFailedSend) {
  tick();
  channel->sent.clear();
  for (int i = 0; i < 9; ++i) tick(3s);  // 27 s: polled, unchanged, not due
  EXPECT_TRUE(channel->take("TYMN").empty());
  tick(3s);
  EXPECT_EQ(channel->take("TYMN").size(), 1u);

  channel->accept_sends = false;
  for (int i = 0; i < 10; ++i) tick(3s);
  channel->accept_sends = true;
  tick(3s);  // the failed sends left the list due
  EXPECT_EQ(channel->take("TYMN").size(), 1u);
}

// The monitors are listed at the polls, not every tick: a new layout is
// captured and mapped from the next poll on.
TEST_F(ClientTick, MonitorLayoutIsReadAtEachPollAndUsedUntilTheNext) {
  capture->lock().value()->monitor = "1";
  tick();
  EXPECT_EQ(stream->region().capture_region(), (ic::CaptureRegion{640, 0, 640, 360}));
  frames();
  const int listed = *listings;
  for (int i = 0; i < 5; ++i) tick(100ms);
  EXPECT_EQ(*listings, listed);

  (*layout)[1] = {1, 320, 180, 640, 100, false};
  tick(100ms);
  EXPECT_EQ(stream->region().capture_region(), (ic::CaptureRegion{640, 0, 640, 360}));
  frames();
  tick(3s);
  EXPECT_EQ(stream->region().capture_region(), (ic::CaptureRegion{640, 100, 320, 180}));
  auto sent = frames();
  ASSERT_EQ(sent.size(), 1u);
  const auto& full = std::get<sc::FullFramePacket>(sent[0]);
  EXPECT_EQ(full.width, 320);
  EXPECT_EQ(full.height, 180);
}

TEST_F(ClientTick, PacingFollowsTheFrameRateWithAtLeastFiveMilliseconds) {
  pace_at(Fps::f30);
  EXPECT_EQ(tick(), 33ms);
  // The tick's own work is part of the interval, to the microsecond.
  during_capture = [this] { time.advance(600us); };
  EXPECT_EQ(tick(), 32400us);
  during_capture = [this] { time.advance(50ms); };  // slower than the interval
  EXPECT_EQ(tick(), 5ms);
  during_capture = nullptr;
  pace_at(Fps::f60);
  EXPECT_EQ(tick(), 16ms);
}

// A screen drawn 30 times a second at f30: each drawing is captured once,
// just after it is drawn (the settle time later), however long the capture
// takes within the interval.
TEST_F(ClientTick, TicksFollowAScreenDrawnThirtyTimesASecond) {
  channel->time = &time;
  pace_at(Fps::f30);
  const auto start = time.now + 10ms;
  constexpr int kDrawings = 300;
  const auto drawn = [&](int k) { return start + k * std::chrono::microseconds(33'333); };
  for (int k = 0; k < kDrawings; ++k) drawings->push_back(drawn(k));
  std::vector<std::chrono::steady_clock::time_point> captured;
  during_capture = [&] {
    captured.push_back(time.now);
    time.advance(600us);
  };
  while (time.now < drawn(kDrawings - 1) + 1s) stream->pause(*stream->tick());

  // One capture per drawing once the first is caught (and a few of the
  // unchanged screen after the last).
  int late = 0;
  int caught = 0;
  for (int k = 1; k < kDrawings; ++k) {
    const auto first = std::lower_bound(captured.begin(), captured.end(), drawn(k));
    ASSERT_NE(first, captured.end());
    EXPECT_LT(*first, drawn(k) + 33ms) << k;
    if (*first != drawn(k) + kDrawingSettle) ++late;
    if (std::next(first) != captured.end() && *std::next(first) < drawn(k + 1)) {
      ADD_FAILURE() << "drawing " << k << " captured twice";
    }
    ++caught;
  }
  EXPECT_EQ(caught, kDrawings - 1);
  EXPECT_LE(late, 3);
}

// A drawing that comes later than the pause waits for (more than a quarter
// interval after the tick was due) is still taken before the next one is
// drawn over it, and the ticks find the drawings' pace again.
TEST_F(ClientTick, ADrawingLateByMoreThanAQuarterIntervalIsStillCaptured) {
  channel->time = &time;
  pace_at(Fps::f30);
  const auto start = time.now + 10ms;
  constexpr int kDrawings = 60;
  constexpr int kLate = 30;
  const auto drawn = [&](int k) {
    return start + k * std::chrono::microseconds(33'333) + (k == kLate ? 12ms : 0ms);
  };
  for (int k = 0; k < kDrawings; ++k) drawings->push_back(drawn(k));
  // The newest drawing each capture found on the screen, when it was new.
  std::vector<int> caught;
  std::vector<std::chrono::steady_clock::time_point> caught_at;
  int shown = -1;
  during_capture = [&] {
    int newest = shown;
    while (newest + 1 < kDrawings && drawn(newest + 1) <= time.now) ++newest;
    if (newest != shown) {
      caught.push_back(newest);
      caught_at.push_back(time.now);
      shown = newest;
    }
    time.advance(600us);
  };
  while (time.now < drawn(kDrawings - 1) + 1s) stream->pause(*stream->tick());

  std::vector<int> every(kDrawings);
  std::iota(every.begin(), every.end(), 0);
  EXPECT_EQ(caught, every);
  ASSERT_EQ(caught_at.size(), every.size());
  EXPECT_EQ(caught_at[kLate], drawn(kLate) + kDrawingSettle);
}

// A picture drawn in two parts, the second after the capture that the first
// started (a tick that had ended early), is still taken whole before the
// next picture is drawn over it.
TEST_F(ClientTick, APictureWhoseLastPartCameAfterTheCaptureIsTakenWhole) {
  channel->time = &time;
  pace_at(Fps::f30);
  const auto start = time.now + 10ms;
  constexpr int kPictures = 60;
  constexpr int kTorn = 30;
  const auto nominal = [&](int k) { return start + k * std::chrono::microseconds(33'333); };
  // Picture 30 starts half a millisecond early and is finished 3 ms later.
  const auto finished = [&](int k) { return nominal(k) + (k == kTorn ? 2500us : 0us); };
  for (int k = 0; k < kPictures; ++k) {
    if (k == kTorn) drawings->push_back(nominal(k) - 500us);
    drawings->push_back(finished(k));
  }
  // The newest finished picture each capture found, when it was new.
  std::vector<int> caught;
  int shown = -1;
  during_capture = [&] {
    int newest = shown;
    while (newest + 1 < kPictures && finished(newest + 1) <= time.now) ++newest;
    if (newest != shown) caught.push_back(newest);
    shown = newest;
    time.advance(600us);
  };
  while (time.now < finished(kPictures - 1) + 1s) stream->pause(*stream->tick());

  std::vector<int> every(kPictures);
  std::iota(every.begin(), every.end(), 0);
  EXPECT_EQ(caught, every);
}

// On a still screen only the first pause after one that saw no drawing
// watches the screen from its start; the later ones take the viewer's
// messages as they come until their last quarter interval.
TEST_F(ClientTick, OnAStillScreenOnePauseWatchesTheScreenWhole) {
  channel->time = &time;
  pace_at(Fps::f30);
  *changes_waiting = false;
  std::vector<std::vector<std::chrono::milliseconds>> watched;
  for (int i = 0; i < 4; ++i) {
    const auto sleep = *tick(0ms);
    waits->clear();
    stream->pause(sleep);
    watched.push_back(*waits);
  }
  using W = std::vector<std::chrono::milliseconds>;
  EXPECT_EQ(watched, (std::vector<W>{{8ms, 8ms}, {33ms, 8ms}, {8ms, 8ms}, {8ms, 8ms}}));
}

// Before a drawing is waiting, the pause's last quarter interval watches the
// screen; on a screen that changes all the time pauses end early on it, yet
// any eight ticks take at least seven intervals, so the rate stays within
// 8/7 of the target. On a still screen the pause waits a quarter longer for
// a drawing.
TEST_F(ClientTick, PauseEndsEarlyOnAScreenChangeWithinEightSeventhsOfTheRate) {
  channel->time = &time;
  pace_at(Fps::f30);
  const auto pause_length = [&] {
    const auto sleep = *tick(0ms);
    const auto before = time.now;
    stream->pause(sleep);
    return time.now - before;
  };
  *changes_waiting = true;
  std::vector<std::chrono::steady_clock::duration> lengths;
  for (int i = 0; i < 40; ++i) lengths.push_back(pause_length());
  const auto early = 33ms - 8250us + kDrawingSettle;
  for (const auto length : lengths) EXPECT_TRUE(length == early || length == 33ms);
  EXPECT_GE(std::count(lengths.begin(), lengths.end(), early), 10);
  for (std::size_t i = 0; i + 8 <= lengths.size(); ++i) {
    EXPECT_GE(std::accumulate(lengths.begin() + i, lengths.begin() + i + 8,
                              std::chrono::steady_clock::duration{}),
              7 * 33ms)
        << i;
  }

  *changes_waiting = false;
  EXPECT_EQ(pause_length(), 33ms + 8250us);
  // A screen that cannot say when it is drawn on is not waited for.
  *tells_changes = false;
  EXPECT_EQ(pause_length(), 33ms);
  *tells_changes = true;

  waits->clear();
  switches.screen->store(false);  // nothing captured: nothing to watch
  EXPECT_EQ(pause_length(), 33ms);
  EXPECT_TRUE(waits->empty());
}

// The viewer's messages that come during the pause are handled when they
// come, not at the next tick: a ping is answered with the time it arrived,
// input is injected then, with the switches of that moment.
TEST_F(ClientTick, MessagesArrivingDuringThePauseAreHandledAtOnce) {
  channel->time = &time;
  pace_at(Fps::f30);
  const auto sleep = tick();
  ASSERT_EQ(sleep, 33ms);
  channel->sent.clear();
  const auto start = time.now;
  const std::uint64_t start_unix = time.unix_ms;
  channel->arrive(10ms, ping_message(77));
  channel->arrive(12ms, *ic::encode_mouse_packet({ic::MouseEvent::Move{0.5f, 0.5f}}));
  stream->pause(*sleep);

  auto pongs = channel->take("TYPG");
  ASSERT_EQ(pongs.size(), 1u);
  auto pong = sc::parse_ping_or_pong(pongs[0]);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->first, 77u);
  EXPECT_EQ(pong->second, start_unix + 10);
  EXPECT_EQ(input->ops.size(), 1u);
  // The pause then watches the still screen through its last quarter and a
  // quarter longer.
  EXPECT_EQ(time.now - start, 33ms + 8250us);
  EXPECT_EQ(*waits, (std::vector{8ms, 8ms}));

  switches.mouse->store(false);
  channel->arrive(5ms, *ic::encode_mouse_packet({ic::MouseEvent::Move{0.1f, 0.1f}}));
  stream->pause(*tick());
  EXPECT_EQ(input->ops.size(), 1u);
  EXPECT_EQ(input->releases, 1);
}

TEST_F(ClientTick, SummaryIsLoggedEveryTenSeconds) {
  ty::testing::LogCapture logs;
  for (int i = 0; i < 99; ++i) tick();
  EXPECT_EQ(logs.network().find("stream summary"), std::string::npos);
  tick();
  const std::string line = logs.network();
  EXPECT_NE(line.find("stream summary"), std::string::npos);
  EXPECT_NE(line.find("\"loop_fps\":\"10.0\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"resolution\":\"Automatic\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"relay\":false"), std::string::npos) << line;
}

TEST_F(ClientTick, UnreadableViewerMessagesAreDroppedAndTheStreamGoesOn) {
  ty::testing::LogCapture logs;
  tick();
  channel->sent.clear();
  const std::vector<ty::session::Bytes> hostile{
      bytes_of("TYS1{\"resolution\":\"p720\"}"),  // a required key missing
      bytes_of("TYS1{\"resolution\":\"p720\",\"fps\":\"f15\",\"quality\":300}"),
      bytes_of("TYFB{\"lastSeq\":-1}"),
      bytes_of("TYM1{\"type\":\"teleport\",\"x\":0,\"y\":0}"),
      bytes_of("TYK1"),
      bytes_of("TYPG\x01\x02"),  // neither ping nor pong
      bytes_of("XXXXjunk"),
      bytes_of("TY"),
      ty::session::Bytes(),
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& message : hostile) channel->push(message);
  }
  tick();
  EXPECT_TRUE(channel->sent.empty());
  EXPECT_TRUE(input->ops.empty());
  EXPECT_EQ(capture->lock().value()->resolution, Resolution::automatic);
  // Each kind is noted once, however often it came.
  const std::string log = logs.all();
  std::size_t notes = 0;
  for (auto at = log.find("peer message dropped"); at != std::string::npos;
       at = log.find("peer message dropped", at + 1)) {
    ++notes;
  }
  EXPECT_EQ(notes, 4u) << log;

  channel->push(ping_message(7));
  tick();
  EXPECT_EQ(channel->take("TYPG").size(), 1u);
}

}  // namespace
}  // namespace ty::desktop::stream
