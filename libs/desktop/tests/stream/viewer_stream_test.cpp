/*
 * Drives one ViewerStream by hand on a fake clock and checks what it shows, reports and sends.
 * Tests queue packets on the fake channel, either ready for the next tick or timed to arrive
 * during a pause, then read the events recorded by the fake app and the messages left on the
 * channel. A tick returns how long to sleep, and that value is what a test hands to the pause that
 * follows. Expected pictures are built with the same canvas and JPEG calls and compared as exact
 * base64, so they depend on identical inputs and qualities.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "stream_fakes.hpp"
#include "ty/desktop/capture_settings.hpp"
#include "ty/protocol/permissions_packet.hpp"
#include "ty/desktop/stream/base64.hpp"
#include "ty/desktop/stream/viewer_stream.hpp"
#include "ty/protocol/files/file_control.hpp"
#include "ty/testing/temp_dir.hpp"
#include "ty/protocol/chat/chat_frame.hpp"
#include "ty/screen_capture/canvas.hpp"
#include "ty/screen_capture/frame_packet.hpp"
#include "ty/screen_capture/jpeg.hpp"
#include "ty/screen_capture/monitor_list.hpp"
#include "ty/screen_capture/ping.hpp"

namespace ty::desktop::stream {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace sc = screen_capture;

// Every byte of a pixel gets the same value, so the picture is a flat grey. The JPEG quality is
// fixed at 80, which lets a test encode the same picture again and expect identical bytes.
Bytes solid_jpeg(std::uint32_t width, std::uint32_t height, std::uint8_t value) {
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4, value);
  return *sc::encode_jpeg(pixels, width, height, 80);
}

// The quality goes only into the packet, while the JPEG inside is made at 80. A test can thus tell
// the reported encodeQuality from the real encoding.
Bytes full_frame(std::uint8_t quality, std::uint8_t value, std::uint64_t timestamp = 0) {
  return sc::encode_full_frame_packet(128, 64, solid_jpeg(128, 64, value), quality, timestamp);
}

// A 64-pixel tile on the 128x64 canvas fits only at column 0 (x 0 to 63) or column 1 (x 64 to
// 127).
std::vector<sc::EncodedTile> one_tile(std::uint16_t column, std::uint8_t value) {
  return {sc::EncodedTile{solid_jpeg(64, 64, value), column, 0}};
}

Bytes tile_frame(std::uint16_t column, std::uint8_t value, std::uint64_t timestamp = 0) {
  return sc::encode_tiles_packet(128, 64, 64, one_tile(column, value), timestamp);
}

// Members are initialised in the order they are declared, and the stream's initialiser uses those
// above it, so it has to stay last. It is then also destroyed first, while the clock its callbacks
// point to still exists.
class ViewerTick : public ::testing::Test {
 protected:
  FakeTime time;
  std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>();
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  // The switches are shared flags, so a test sees here what the stream stores in its own copy.
  SessionSwitches switches = switches_all(true);
  std::shared_ptr<ChatHistory> chat = std::make_shared<ChatHistory>();
  SharedFlag stop = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<ViewerStream> stream = [this] {
    app->channel = channel.get();
    return std::make_unique<ViewerStream>(
        ViewerStreamInputs{app, channel, switches, nullptr, chat, stop, time.clock()});
  }();

  // Moves the clock first and ticks afterwards, so the first default tick runs 100 ms after the
  // stream was built. Tests call the stream's own tick when the clock must stay where a pause left
  // it.
  std::optional<std::chrono::microseconds> tick(std::chrono::milliseconds after = 100ms) {
    time.advance(after);
    return stream->tick();
  }
  // Clears all recorded events, not just the pictures, so events of other kinds have to be read
  // before this is called.
  std::vector<nlohmann::json> screen_frames() {
    std::vector<nlohmann::json> out;
    for (const auto& payload : app->payloads("screen-frame"))
      out.push_back(nlohmann::json::parse(payload));
    app->events.clear();
    return out;
  }
  // Takes only the feedback messages off the channel; pings stay there for a later check.
  std::vector<StreamFeedback> feedback() {
    std::vector<StreamFeedback> out;
    for (const auto& message : channel->take("TYFB")) {
      out.push_back(*parse_stream_feedback_message(message));
    }
    return out;
  }
};

// During the pause a pong is timed when it arrives, a permission update acts
// at once and frames are drawn as they come; the tick shows the picture.
TEST_F(ViewerTick, MessagesArrivingDuringThePauseAreHandledAtOnceAndShownAtTheTick) {
  // With a clock, a wait on the channel moves time on to the next arrival or to the end of the
  // wait. It must be set before anything is scheduled, because arrival times are counted from it.
  channel->time = &time;
  const auto sleep = tick();
  ASSERT_EQ(sleep, 25ms);
  auto pings = channel->take("TYPG");
  ASSERT_EQ(pings.size(), 1u);
  const std::uint64_t pinged_at = sc::parse_ping_or_pong(pings[0])->first;
  const auto pong = sc::encode_pong(pinged_at, pinged_at + 2);
  // Arrivals are scheduled in rising order, since the fake channel looks only at the front of its
  // queue.
  channel->arrive(6ms, Bytes(pong.begin(), pong.end()));
  channel->arrive(8ms, full_frame(63, 40, 1));
  protocol::Permissions granted;
  granted.chat = false;
  channel->arrive(9ms, *protocol::encode_permissions_packet(granted));
  channel->arrive(12ms, tile_frame(1, 200, 2));
  const auto start = time.now;
  stream->pause(*sleep);

  // Only waits on the channel move the clock here, so 25 ms means the pause went on for 13 ms
  // after the last arrival at 12 ms.
  EXPECT_EQ(time.now - start, 25ms);
  // The pong came 6 ms after the ping. Timed at the end of the pause it would have read 25.
  EXPECT_EQ(stream->link_stats().report().ping_ms, 6u);
  EXPECT_FALSE(switches.chat->load());
  EXPECT_TRUE(screen_frames().empty());
  // Pong, full frame, permissions and tile: every message counts as received, not just the frames.
  EXPECT_EQ(stream->link_stats().received(), 4u);

  const auto next = stream->tick();
  const auto shown = screen_frames();
  ASSERT_EQ(shown.size(), 1u);
  // The full frame with the later tile drawn on it, as one batch would give.
  sc::TileCanvas expected;
  ASSERT_TRUE(expected.load_jpeg(solid_jpeg(128, 64, 40)));
  auto tiles = one_tile(1, 200);
  ASSERT_TRUE(expected.apply_tiles(128, 64, 64, tiles));
  std::vector<std::uint8_t> jpeg;
  ASSERT_TRUE(sc::encode_jpeg_bgra(*expected.pixels, 128, 64, 88, jpeg));
  EXPECT_EQ(shown[0]["jpegBase64"], encode_base64(jpeg));
  EXPECT_EQ(shown[0]["encodeQuality"], 63);
  EXPECT_EQ(stream->link_stats().received(), 4u);  // each counted once
  // Two frames in the batch: the next tick comes sooner.
  EXPECT_EQ(next, 10ms);
}

// Frames that come one at a time over the link: once a tick has shown one,
// the next pause lasts until the next frame comes (when that is later than
// the tick's length), up to kNextFrameWait more; then the ticks go back to
// their own pace.
TEST_F(ViewerTick, WhileFramesComeOverTheLinkThePauseLastsUntilTheNextFrame) {
  channel->time = &time;
  const auto pause_length = [&](std::chrono::microseconds sleep) {
    const auto before = time.now;
    stream->pause(sleep);
    return time.now - before;
  };
  auto sleep = *tick();
  ASSERT_EQ(sleep, 25ms);
  channel->arrive(10ms, full_frame(70, 40, 1));
  EXPECT_EQ(pause_length(sleep), 25ms);  // nothing shown yet: the tick's own pace
  sleep = *stream->tick();
  EXPECT_EQ(screen_frames().size(), 1u);

  // 33 ms is 8 ms past the tick's length, so this step needs kNextFrameWait to be at least 8 ms.
  channel->arrive(33ms, tile_frame(1, 200, 2));
  EXPECT_EQ(pause_length(sleep), 33ms);
  sleep = *stream->tick();
  EXPECT_EQ(screen_frames().size(), 1u);

  channel->arrive(20ms, tile_frame(0, 100, 3));  // sooner than the tick's length
  EXPECT_EQ(pause_length(sleep), 25ms);
  sleep = *stream->tick();
  EXPECT_EQ(screen_frames().size(), 1u);

  // The frames stop: one longer pause, then the tick's own pace again.
  EXPECT_EQ(pause_length(sleep), 25ms + kNextFrameWait);
  // This tick has no frame to show, which is what ends the longer waits.
  sleep = *stream->tick();
  EXPECT_TRUE(screen_frames().empty());
  EXPECT_EQ(pause_length(sleep), 25ms);

  // Frames that the tick drains (the server's envelopes) are not waited for.
  channel->push(tile_frame(1, 50, 4));
  sleep = *stream->tick();
  EXPECT_EQ(screen_frames().size(), 1u);
  EXPECT_EQ(pause_length(sleep), 25ms);
}

// While the file pump sends, the ticks keep their own pace: it sends a few
// chunks per tick.
TEST_F(ViewerTick, WhileFilesAreSentThePauseDoesNotWaitForFrames) {
  ty::testing::TempDir temp;
  auto transfers = files::create_transfer_store(temp.path() / "data", false, {}, {});
  // The fixture's stream has no transfer store, so this test replaces it with one that does.
  stream = std::make_unique<ViewerStream>(
      ViewerStreamInputs{app, channel, switches, transfers, chat, stop, time.clock()});
  channel->time = &time;
  const std::string id = files::new_transfer_id();
  // The send is prepared before the peer's Accept for the same id is queued. The file is 8 MiB so
  // that a few chunks per tick cannot finish it during the test.
  ASSERT_TRUE(transfers->prepare_file_send(
      id, temp.write("big.bin", std::string(8 * 1024 * 1024, 'x')), false));
  channel->push(*protocol::files::encode_control_frame(protocol::files::control::Accept{id}));
  auto sleep = *tick();
  channel->arrive(10ms, full_frame(70, 40, 1));
  stream->pause(sleep);
  sleep = *stream->tick();  // sends chunks and shows the frame
  EXPECT_EQ(screen_frames().size(), 1u);
  const auto before = time.now;
  stream->pause(sleep);
  // A frame was just shown and none follows, so without the running transfer this pause would last
  // kNextFrameWait longer.
  EXPECT_EQ(time.now - before, 25ms);
}

TEST_F(ViewerTick, BatchWithAFullFrameUsesOnlyItAndWhatFollowsAndDrawsTilesOnIt) {
  channel->push(tile_frame(0, 250));  // before the full frame: dropped
  channel->push(full_frame(63, 40));
  channel->push(tile_frame(1, 200));
  // 600 ms is past the half-second feedback interval, so this single tick also sends feedback.
  tick(600ms);
  auto shown = screen_frames();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["encodeQuality"], 63);
  EXPECT_EQ(shown[0]["width"], 128);
  EXPECT_EQ(shown[0]["height"], 64);

  // The full frame decoded, the later tile drawn, re-encoded at 88.
  sc::TileCanvas expected;
  ASSERT_TRUE(expected.load_jpeg(solid_jpeg(128, 64, 40)));
  auto tiles = one_tile(1, 200);
  ASSERT_TRUE(expected.apply_tiles(128, 64, 64, tiles));
  std::vector<std::uint8_t> jpeg;
  ASSERT_TRUE(sc::encode_jpeg_bgra(*expected.pixels, 128, 64, 88, jpeg));
  EXPECT_EQ(shown[0]["jpegBase64"], encode_base64(jpeg));

  auto sent = feedback();
  ASSERT_EQ(sent.size(), 1u);
  // The full frame and the tile after it make 2; the tile dropped before them is not counted.
  EXPECT_EQ(sent[0].backlog, 2u);
  // The fake channel raises its counter from 1 before numbering, so the three messages carry 2, 3
  // and 4.
  EXPECT_EQ(sent[0].last_seq, 4u);
  ASSERT_TRUE(app->live_stats);
}

TEST_F(ViewerTick, FullFrameAloneIsShownAsItArrivedAndDecodedOnlyWhenTilesFollow) {
  const Bytes full = full_frame(55, 90);
  channel->push(full);
  tick();
  auto shown = screen_frames();
  ASSERT_EQ(shown.size(), 1u);
  // Equal to the original JPEG's bytes, so the picture was passed on without being encoded again.
  EXPECT_EQ(shown[0]["jpegBase64"], encode_base64(solid_jpeg(128, 64, 90)));
  EXPECT_EQ(shown[0]["encodeQuality"], 55);

  channel->push(tile_frame(0, 10));
  tick();
  shown = screen_frames();
  ASSERT_EQ(shown.size(), 1u);
  auto decoded =
      sc::decode_jpeg_to_bgra(std::get<sc::FullFramePacket>(*sc::parse_frame_packet(full)).jpeg);
  sc::TileCanvas expected;
  ASSERT_TRUE(expected.load_jpeg(solid_jpeg(128, 64, 90)));
  auto tiles = one_tile(0, 10);
  ASSERT_TRUE(expected.apply_tiles(128, 64, 64, tiles));
  std::vector<std::uint8_t> jpeg;
  ASSERT_TRUE(sc::encode_jpeg_bgra(*expected.pixels, 128, 64, 88, jpeg));
  EXPECT_EQ(shown[0]["jpegBase64"], encode_base64(jpeg));
  EXPECT_EQ(shown[0]["encodeQuality"], 55);  // still the full frame's byte
}

TEST_F(ViewerTick, QuietTicksShowNothingAndWaitLonger) {
  // Feedback would be due after 600 ms, so its absence below comes from having no frames and not
  // from the interval.
  EXPECT_EQ(tick(600ms), 25ms);
  EXPECT_TRUE(screen_frames().empty());
  EXPECT_TRUE(feedback().empty());
  EXPECT_FALSE(app->live_stats);

  channel->push(full_frame(70, 1));
  channel->push(full_frame(70, 2));
  EXPECT_EQ(tick(), 10ms);  // frames came two at a time
}

TEST_F(ViewerTick, PingsEveryTwoSecondsAndFeedbackAtMostEveryHalfSecond) {
  for (int i = 0; i < 25; ++i) {  // 2.5 s of a picture every tick
    channel->push(full_frame(70, static_cast<std::uint8_t>(i)));
    // Ticks fall at 0.1, 0.2 and so on up to 2.5 s, each with one frame, and the counts below
    // follow from that grid.
    tick();
  }
  EXPECT_EQ(screen_frames().size(), 25u);
  EXPECT_EQ(feedback().size(), 5u);             // at 0.5, 1.0, 1.5, 2.0 and 2.5 s
  EXPECT_EQ(channel->take("TYPG").size(), 2u);  // at once, then at 2.1 s
}

TEST_F(ViewerTick, PongsGiveThePingTimeAndFrameStampsTheLatency) {
  tick();
  auto ping = sc::parse_ping_or_pong(channel->take("TYPG").at(0));
  time.advance(40ms);
  // For a ping sent at T and answered at T+40, the peer's stamp is T+20, the midpoint, as from a
  // peer whose clock agrees with the viewer's.
  const auto pong = sc::encode_pong(ping->first, time.unix_ms - 20);
  channel->push(Bytes(pong.begin(), pong.end()));
  channel->push(full_frame(70, 1, time.unix_ms - 50));
  // The clock must not move here: the default 100 ms would turn the 40 ms ping into 140 and age
  // the frame as well.
  tick(0ms);
  auto shown = screen_frames();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["pingMs"], 40);
  EXPECT_GT(shown[0]["latencyMs"].get<int>(), 0);
  EXPECT_TRUE(channel->take("TYPG").empty());  // a pong is never answered
}

TEST_F(ViewerTick, PermissionsMessageActsOnTheRestOfItsBatch) {
  protocol::Permissions granted;
  granted.screen = granted.mouse = granted.files = true;
  granted.chat = false;
  // Queued ahead of the chat message on purpose: the chat switch is already off when the message's
  // turn comes in the same batch, so it is reported as denied.
  channel->push(*protocol::encode_permissions_packet(granted));
  protocol::ChatMessage message;
  message.message_id = "m-1";
  message.session_id = "session-1";
  message.sender = protocol::ChatSender::Client;
  message.text = "hello";
  message.timestamp_unix_ms = 1;
  channel->push(protocol::encode_chat_frame(message));
  tick();
  EXPECT_FALSE(switches.chat->load());
  // The test never sets the clipboard permission, so the default in the packet turns this switch
  // off although the fixture began with it on.
  EXPECT_FALSE(switches.clipboard->load());
  EXPECT_TRUE(switches.files->load());
  ASSERT_EQ(app->payloads("viewer-status").size(), 1u);
  EXPECT_EQ(app->payloads("viewer-status")[0], R"({"chatEnabled":false})");
  EXPECT_TRUE(app->grants->mouse);
  auto chat_events = app->payloads("chat-message");
  ASSERT_EQ(chat_events.size(), 1u);
  EXPECT_NE(chat_events[0].find("\"denied\""), std::string::npos);

  app->has_viewer_state = false;  // without one, only the switches change
  granted.chat = true;
  channel->push(*protocol::encode_permissions_packet(granted));
  // Drops the earlier viewer-status event, which would otherwise fail the check that none is sent
  // now.
  app->events.clear();
  tick();
  EXPECT_TRUE(switches.chat->load());
  EXPECT_TRUE(app->payloads("viewer-status").empty());
}

TEST_F(ViewerTick, MonitorListsAreForwarded) {
  sc::MonitorListMessage list{{{0, 1920, 1080, 0, 0, true}}, "primary"};
  channel->push(*sc::encode_monitor_list(list));
  // Here "monitors" is a number and not a list, so this message is not forwarded and just the
  // valid one reaches the app.
  channel->push(bytes_of("TYMN{\"monitors\":3}"));
  tick();
  auto forwarded = app->payloads("remote-monitors");
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(forwarded[0])["selected"], "primary");
}

TEST_F(ViewerTick, StopEndsTheStreamAndKeepsTheLastFigures) {
  channel->push(full_frame(70, 1));
  tick();
  ASSERT_TRUE(app->live_stats);
  stop->store(true);
  // A running stream returns a sleep length; once the shared stop flag is set, the tick returns no
  // value.
  EXPECT_FALSE(tick());
  EXPECT_TRUE(app->live_stats);
}

}  // namespace
}  // namespace ty::desktop::stream
