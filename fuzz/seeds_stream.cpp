// Seeds for the stream's messages: frames and tiles with small real JPEG pictures,
// monitor lists, settings, feedback, pings, permission sets and input events, made with
// the writers each end uses, plus the texts the tests feed the readers.
#include <cstdint>
#include <string>
#include <vector>

#include "seeds.hpp"
#include "ty/desktop/capture_settings.hpp"
#include "ty/input_control/input_events.hpp"
#include "ty/protocol/permissions_packet.hpp"
#include "ty/screen_capture/frame_packet.hpp"
#include "ty/screen_capture/jpeg.hpp"
#include "ty/screen_capture/monitor_list.hpp"
#include "ty/screen_capture/ping.hpp"

namespace ty::fuzz {

namespace {

// Builds labelled seed inputs and hands them to the sink, under "frame_packet", "stream_message"
// or "input_packet". Pictures are computed, not loaded, so each run encodes the same pixels.
// Results that can fail are tested first, so a failed encoding costs its own seeds and the later
// ones still go in. Hand-written texts follow the encoded messages of each group and add values or
// shapes that the structs above them do not give.
std::vector<std::uint8_t> picture(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4);
  // The cast keeps the low eight bits, so values wrap: i = 40 gives 280 + 3 = 283, stored as 27.
  // The i / 13 term keeps the pattern from being a plain ramp.
  for (std::size_t i = 0; i < pixels.size(); ++i)
    pixels[i] = static_cast<std::uint8_t>(i * 7 + i / 13);
  return pixels;
}

}  // namespace

void stream_seeds(SeedSink& sink) {
  namespace capture = screen_capture;
  const auto jpeg = capture::encode_jpeg(picture(16, 8), 16, 8, 70);
  const auto tile = capture::encode_jpeg(picture(8, 8), 8, 8, 40);
  // Both pictures must encode before either is dereferenced; if one fails, the four packets in
  // this block are left out together.
  if (jpeg && tile) {
    sink.add("frame_packet",
             capture::encode_full_frame_packet(16, 8, *jpeg, 70, 1'790'000'000'000));
    sink.add("frame_packet", capture::encode_full_frame_packet(0, 0, {}, 0, 0));
    // The three entries share one encoded picture and differ only in their two numbers.
    const std::vector<capture::EncodedTile> tiles = {{*tile, 0, 0}, {*tile, 1, 0}, {*tile, 3, 2}};
    sink.add("frame_packet", capture::encode_tiles_packet(20, 12, 8, tiles, 5));
    sink.add("frame_packet", capture::encode_tiles_packet(16, 8, 8, {}, 0));
  }
  sink.add("frame_packet", "TYF1");
  sink.add("frame_packet", "TYT1\x00\x10\x00\x08\x00\x08\x00\x01");

  // The second entry's -56 puts a negative number into the message.
  const capture::MonitorListMessage monitors{
      {{0, 1920, 1080, 0, 0, true}, {1, 1280, 1024, 1920, -56, false}}, "primary"};
  if (auto message = capture::encode_monitor_list(monitors)) sink.add("stream_message", *message);
  if (auto message = capture::encode_monitor_list({{}, "1"})) sink.add("stream_message", *message);
  sink.add("stream_message", capture::encode_ping(1'790'000'000'000));
  sink.add("stream_message", capture::encode_pong(1, 2));
  // The defaults come first, then two sets that differ from each other in all five values.
  for (const auto& settings :
       {capture::CaptureSettings{},
        capture::CaptureSettings{capture::Resolution::p720, capture::Fps::f60, 1, 25, "all"},
        capture::CaptureSettings{capture::Resolution::p1080, capture::Fps::f15, 100, 100, "3"}}) {
    if (auto message = desktop::encode_capture_settings_message(settings))
      sink.add("stream_message", *message);
  }
  if (auto message = desktop::encode_stream_feedback_message({7, 40, 15, 0, 3}))
    sink.add("stream_message", *message);
  sink.add("stream_message", R"(TYS1{"resolution":"p720","fps":"f30","quality":70,"extra":[1]})");
  // The first two numbers are the largest that unsigned 64-bit and 32-bit integers hold, so adding
  // one to either would overflow that width.
  sink.add(
      "stream_message",
      R"(TYFB{"lastSeq":18446744073709551615,"latencyMs":4294967295,"viewerFps":0,"backlog":1,"decodeMs":2})");
  protocol::Permissions every;
  every.screen = every.mouse = every.keyboard = every.files = every.clipboard = every.chat =
      every.admin = true;
  for (const auto& permissions : {protocol::Permissions{}, every}) {
    if (auto message = protocol::encode_permissions_packet(permissions))
      sink.add("stream_message", *message);
  }
  // Names five of the seven flags set above, leaving out chat and admin.
  sink.add("stream_message",
           R"(TYP1{"screen":true,"mouse":false,"keyboard":false,"files":false,"clipboard":false})");

  namespace input = input_control;
  const std::vector<input::MouseEvent> mice = {
      {input::MouseEvent::Move{0.5f, 0.25f}},       {input::MouseEvent::LeftClick{0, 1}},
      {input::MouseEvent::RightClick{1, 0}},        {input::MouseEvent::DoubleClick{0.1f, 0.9f}},
      {input::MouseEvent::MiddleClick{0.3f, 0.3f}}, {input::MouseEvent::Wheel{0.5f, 0.5f, -120}},
      {input::MouseEvent::Drag{0.2f, 0.7f, true}}};
  // Each event is offered twice, as a packet and as JSON text, and either can fail without
  // dropping the other.
  for (const auto& event : mice) {
    if (auto packet = input::encode_mouse_packet(event)) sink.add("input_packet", *packet);
    if (auto text = input::write_mouse_event_json(event)) sink.add("input_packet", *text);
  }
  // KeyDown and KeyUp carry opposite flags, so each of the four is seen both true and false. The
  // text mixes one-, two- and three-byte UTF-8 characters.
  const std::vector<input::KeyboardEvent> keys = {
      {input::KeyboardEvent::KeyDown{"KeyA", "a", true, false, true, false}},
      {input::KeyboardEvent::KeyUp{"PageDown", "PageDown", false, true, false, true}},
      {input::KeyboardEvent::Text{"héllo ✓"}}};
  for (const auto& event : keys) {
    if (auto packet = input::encode_keyboard_packet(event)) sink.add("input_packet", *packet);
    if (auto text = input::write_keyboard_event_json(event)) sink.add("input_packet", *text);
  }
  // 1e39 fits a double but exceeds the largest float, about 3.4e38, and -0.0 keeps its sign in
  // floating point.
  sink.add("input_packet", R"(TYM1{"type":"move","x":1e39,"y":-0.0})");
  sink.add(
      "input_packet",
      R"(TYK1{"type":"keyDown","code":"  Key_1  ","key":"1","ctrl":false,"alt":false,"shift":false,"meta":false})");
}

}  // namespace ty::fuzz
