// The session's two stream threads through the real API server: the client
// end captures a private Xvfb screen and injects into it, the viewer end shows
// the pictures; the ends are ready through the real signaling road and
// handshake and talk over HTTP envelopes, the WebSocket relay, the TCP relay
// or the direct link. Both ends tick in turn on the test's thread, except in
// the test that runs the client end in a process of its own (this binary
// started again) while the viewer end ticks here.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <future>

#include <nlohmann/json.hpp>

#include "../../libs/desktop/tests/stream/stream_fakes.hpp"
#include "e2e_support.hpp"
#include "ty/session/transport_selection.hpp"
#include "ty/desktop/stream/channel_link_port.hpp"
#include "ty/desktop/stream/client_stream.hpp"
#include "ty/desktop/stream/viewer_stream.hpp"
#include "ty/input_control/input_events.hpp"
#include "ty/screen_capture/jpeg.hpp"
#include "ty/testing/xvfb.hpp"
#include "ty/core/time.hpp"
#include "ty/desktop/capture_settings.hpp"

// Last: Xlib's macros would clash with the names above.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

namespace ty {
namespace {

using namespace std::chrono_literals;
using desktop::stream::testing::Bytes;
using desktop::stream::testing::FakeApp;
namespace sc = screen_capture;
namespace ic = input_control;
namespace ds = desktop::stream;

// The private screen's size. The pointer position 160, 60 that two tests expect is written out as
// half of this width and a quarter of this height, so it has to change along with them.
constexpr int kWidth = 320;
constexpr int kHeight = 240;

// Decodes the standard alphabet and stops at the first other character, padding included. For
// "TWE=" three characters count, giving the 18 bits 79236; shifted right by 10 that is 77, and by
// 2 its low byte is 97, so the result is "Ma".
Bytes decode_base64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '+' ? 62 : c == '/' ? 63 : -1;
  };
  Bytes out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) break;
    bits = bits << 6 | static_cast<std::uint32_t>(v);
    // Four characters of 6 bits make 24 bits, which is three whole bytes. The narrowing cast drops
    // the bits above each byte, so no mask is needed.
    if (++count == 4) {
      for (int shift : {16, 8, 0}) out.push_back(static_cast<std::uint8_t>(bits >> shift));
      bits = 0;
      count = 0;
    }
  }
  // A tail of three characters holds 18 bits, of which the lowest 2 are filler; a tail of two
  // holds 12, with 4 of filler. A single leftover character cannot make a byte and adds nothing.
  if (count == 3) {
    out.push_back(static_cast<std::uint8_t>(bits >> 10));
    out.push_back(static_cast<std::uint8_t>(bits >> 2));
  } else if (count == 2) {
    out.push_back(static_cast<std::uint8_t>(bits >> 4));
  }
  return out;
}

// Likeness of two pictures in decibels, higher being closer. Different sizes or empty input give
// 0, which fails the callers' limit of 30. A uniform error of 8 per colour byte has a mean square
// of 64 and gives about 30.07, just enough; an error of 9 gives about 29.05 and fails.
double psnr(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size() || a.empty()) return 0.0;
  double sum = 0.0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Pixels are four bytes with alpha last; a JPEG carries no alpha, so that byte says nothing
    // about the picture.
    if (i % 4 == 3) continue;
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
    ++n;
  }
  // Equal pictures would divide by zero, so they get a fixed high score instead.
  return sum == 0.0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(n)));
}

// Draws on the Xvfb screen and reads its pointer.
class TestScreen {
 public:
  explicit TestScreen(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    // When the constructor throws, the destructor does not run, so it never sees a null display.
    if (display_ == nullptr) throw std::runtime_error("cannot open " + display);
    gc_ = XCreateGC(display_, DefaultRootWindow(display_), 0, nullptr);
  }
  ~TestScreen() {
    // The graphics context belongs to the connection and has to go before it closes.
    XFreeGC(display_, gc_);
    XCloseDisplay(display_);
  }
  void fill(int x, int y, int w, int h, unsigned long colour) {
    XSetForeground(display_, gc_, colour);
    // Without this mode, drawing on the root window would be clipped wherever a child window
    // covers it.
    XSetSubwindowMode(display_, gc_, IncludeInferiors);
    XFillRectangle(display_, DefaultRootWindow(display_), gc_, x, y, w, h);
    // Waits until the X server has carried out the drawing. Captures use connections of their own
    // and could otherwise still see the old picture.
    XSync(display_, False);
  }
  // Splits the screen into monitors the way a second display would.
  void add_monitor(const char* name, int x, int y, int w, int h, bool primary) {
    // Zero outputs: the monitor is only a named rectangle of the screen, with no real output
    // behind it.
    XRRMonitorInfo* monitor = XRRAllocateMonitor(display_, 0);
    monitor->name = XInternAtom(display_, name, False);
    monitor->x = x;
    monitor->y = y;
    monitor->width = w;
    monitor->height = h;
    // The physical size is in millimetres; a quarter of the pixel count is a plausible figure, 40
    // mm for 160 pixels.
    monitor->mwidth = w / 4;
    monitor->mheight = h / 4;
    monitor->primary = primary;
    XRRSetMonitor(display_, DefaultRootWindow(display_), monitor);
    XRRFreeMonitors(monitor);
    XSync(display_, False);
  }
  bool key_down(KeySym sym) {
    char keys[32] = {};
    XQueryKeymap(display_, keys);
    const KeyCode code = XKeysymToKeycode(display_, sym);
    // The keymap has one bit per key code, lowest bit first: code 50 is byte 6, bit 2.
    return (keys[code / 8] >> (code % 8)) & 1;
  }
  // Asks the X server itself, so the answer shows what the injected input really did. The
  // coordinates are those of the whole screen, not of one monitor.
  std::pair<int, int> pointer() {
    Window root, child;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &x, &y, &wx, &wy, &mask);
    return {x, y};
  }

 private:
  Display* display_;
  GC gc_;
};

// The value also travels to the child process as a plain number in TY_E2E_STREAM_ROAD. Both
// processes run the same binary, so the numbering agrees.
enum class Road { Envelopes, WebSocketRelay, TcpRelay, Direct };

// How each end picks its link on a road (both ends pick alike).
session::SelectTransportOptions road_options(Road road) {
  if (road == Road::Direct) return {.advertised_host = "127.0.0.1"};
  // No time is left for a direct link. Both ends are on one machine, where such a link could
  // succeed and the relay would go untested.
  return {.direct_limit = std::chrono::milliseconds(0)};
}
transport::TransportPath road_path(Road road) {
  // The two relay roads give the same path; what tells them apart is the relay setting passed to
  // the selection. Envelopes would also land here, but callers leave that road out before asking.
  return road == Road::Direct ? transport::TransportPath::Direct : transport::TransportPath::Relay;
}

std::string env_or_empty(const char* name) {
  // A variable that is not set gives a null pointer, from which no string may be built; unset and
  // empty therefore read alike.
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// One end of the session. The holder is passed to the channel's creation, the path selection and
// the opening of the link, and being declared first it is destroyed after the channel. Role 1 is
// the client; the viewer's is set to 2.
struct End {
  session::RelayLink holder;
  std::optional<session::ChannelState> channel;
  std::optional<std::string> ticket;
  std::uint8_t role = 1;
};

// Holds both ends of one session for the road under test. The streams stay null until
// open_ready_session has run; the test with a client process builds only the viewer half, by
// itself. Everything a test shares with a running stream, such as the stop flag and the app fakes,
// is kept here too.
class StreamE2e : public e2e::ServerFixture, public ::testing::WithParamInterface<Road> {
 protected:
  void configure(server::ServerConfig& config) override {
    // Both ends tick back to back with no pause, sending far more requests than real ones would,
    // so the limit is set out of reach.
    config.rate_limit = {100000.0, 100000.0};
  }

  // Goes through signaling, handshake, path selection and stream creation in that order, each step
  // needing the one before. Its assertions only return from this method, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  void open_ready_session() {
    auto viewer_key = session::generate_ephemeral_key();
    const auto opened = open_session(viewer_key);
    ASSERT_TRUE(opened.has_value());
    client_.ticket = opened->client_ticket;
    viewer_.ticket = opened->viewer_ticket;
    viewer_.role = 2;
    client_.channel.emplace(session::new_client_channel(opened->session_id, client_.holder,
                                                        client_.ticket.value_or("")));
    // This must be the key pair whose public half open_session already sent with the redemption.
    // It is moved only now, after that use.
    viewer_.channel.emplace(session::new_viewer_channel(
        opened->session_id, std::move(viewer_key), viewer_.holder, viewer_.ticket.value_or("")));
    establish(*client_.channel, *viewer_.channel);
    ASSERT_TRUE(client_.channel->encrypted && viewer_.channel->encrypted);

    // Envelopes need no selection: the link then works through the HTTP API alone.
    if (GetParam() != Road::Envelopes) {
      const std::string setting =
          GetParam() == Road::TcpRelay
              ? "tcp://127.0.0.1:" + std::to_string(server_->tcp_relay_port())
              : "";
      session::SelectTransportOptions options{.direct_limit = 0ms};
      if (GetParam() == Road::Direct) options = {.advertised_host = "127.0.0.1"};
      // The two ends have to meet, so they select at the same time, one of them on a thread of its
      // own. The future waits in its destructor, so even if an assertion below returns early, the
      // thread is done before the locals it refers to are gone.
      auto viewer_path = std::async(std::launch::async, [&] {
        return session::select_transport_path(viewer_.holder, setting, e2e::api_of(base_),
                                              *viewer_.channel, viewer_.role, viewer_.ticket,
                                              options);
      });
      const auto client_path =
          session::select_transport_path(client_.holder, setting, e2e::api_of(base_),
                                         *client_.channel, client_.role, client_.ticket, options);
      const auto expected = GetParam() == Road::Direct ? transport::TransportPath::Direct
                                                       : transport::TransportPath::Relay;
      ASSERT_EQ(client_path, expected);
      ASSERT_EQ(viewer_path.get(), expected);
    }

    ds::ClientStreamInputs inputs;
    inputs.app = client_app_;
    // Opened after the selection, which had the same holder to work with; opening it earlier would
    // miss the chosen path.
    inputs.channel = std::make_shared<ds::ChannelLinkPort>(
        session::open_channel_link(*client_.channel, client_.holder), e2e::api_of(base_), "client");
    inputs.capture = capture_;
    inputs.switches = ds::testing::switches_all(true);
    // The fixture keeps its share of the flag, so a test can stop the stream after the inputs have
    // been moved into it.
    inputs.stop = client_stop_;
    inputs.capturer = sc::make_screen_capturer(xvfb_.display());
    inputs.injector = ic::make_input_injector(xvfb_.display());
    client_stream_ = std::make_unique<ds::ClientStream>(std::move(inputs));
    // Kept outside the stream as well, so that tests can send mouse, keyboard and settings
    // messages as the viewer.
    viewer_channel_ = std::make_shared<ds::ChannelLinkPort>(
        session::open_channel_link(*viewer_.channel, viewer_.holder), e2e::api_of(base_), "viewer");
    viewer_stream_ = std::make_unique<ds::ViewerStream>(ds::ViewerStreamInputs{
        viewer_app_, viewer_channel_, ds::testing::switches_all(true), nullptr, nullptr,
        std::make_shared<std::atomic<bool>>(false), ds::StreamClock{}});
  }

  // Both ends tick in turn until the viewer shows a picture close to the
  // screen area `rect`.
  bool picture_matches_screen(int max_rounds = 400,
                              sc::CaptureRect rect = {0, 0, kWidth, kHeight}) {
    for (int round = 0; round < max_rounds; ++round) {
      client_stream_->tick();
      viewer_stream_->tick();
      // Monitor lists are put aside first, because clearing the events below would lose them.
      for (auto& list : viewer_app_->payloads("remote-monitors")) monitor_lists_.push_back(list);
      auto shown = viewer_app_->payloads("screen-frame");
      viewer_app_->events.clear();
      if (shown.empty()) continue;
      // Several pictures may have come in one round; only the newest can match the present screen.
      auto picture = nlohmann::json::parse(shown.back());
      auto decoded =
          sc::decode_jpeg_to_bgra(decode_base64(picture["jpegBase64"].get<std::string>()));
      // The reference picture comes from a separate capturer, taken after the viewer's picture
      // arrived. Capture draws the pointer, so a pointer on the move would count as a difference.
      auto capturer = sc::make_screen_capturer(xvfb_.display());
      auto actual = capturer->capture_rect(rect);
      // The width check turns down pictures of another area or scale, such as the whole screen
      // while one monitor is expected. The limit of 30 leaves room for JPEG loss.
      if (decoded && actual && decoded->width == rect.width &&
          psnr(decoded->pixels, actual->pixels) > 30.0) {
        return true;
      }
    }
    return false;
  }

  // Ticks the client alone until `done` holds.
  template <class Done>
  bool tick_client_until(Done done, int max_rounds = 400) {
    // The condition is tested before each tick and once more after the loop, so success in the
    // last round counts.
    for (int round = 0; round < max_rounds && !done(); ++round) client_stream_->tick();
    return done();
  }

  std::vector<std::string> monitor_lists_;

  // The order of these members matters: the screen server starts before the connection that draws
  // on it, and the streams at the end are destroyed first, while the channels and the display they
  // use still exist.
  ty::testing::XvfbServer xvfb_{kWidth, kHeight};
  TestScreen screen_{xvfb_.display()};
  End client_;
  End viewer_;
  std::shared_ptr<FakeApp> client_app_ = std::make_shared<FakeApp>();
  std::shared_ptr<FakeApp> viewer_app_ = std::make_shared<FakeApp>();
  ds::SharedCaptureSettings capture_ =
      std::make_shared<core::GuardedMutex<desktop::CaptureSettings>>();
  ds::SharedFlag client_stop_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<ds::ClientStream> client_stream_;
  std::shared_ptr<ds::ChannelLinkPort> viewer_channel_;
  std::unique_ptr<ds::ViewerStream> viewer_stream_;
};

TEST_P(StreamE2e, ViewerSeesTheScreenAndDrivesThePointer) {
  ASSERT_NO_FATAL_FAILURE(open_ready_session());
  screen_.fill(0, 0, kWidth, kHeight, 0x3060a0);
  screen_.fill(20, 20, 100, 60, 0xffd020);
  // Park the pointer, which capture draws in, in the corner.
  ASSERT_TRUE(
      viewer_channel_->send_message(*ic::encode_mouse_packet({ic::MouseEvent::Move{1.0f, 1.0f}})));
  EXPECT_TRUE(picture_matches_screen());

  // Only part of the screen changes, so the viewer must reach the right whole picture from an
  // update on top of the earlier one.
  screen_.fill(150, 100, 80, 80, 0x20c040);  // a few tiles change
  EXPECT_TRUE(picture_matches_screen());

  ASSERT_TRUE(
      viewer_channel_->send_message(*ic::encode_mouse_packet({ic::MouseEvent::Move{0.5f, 0.25f}})));
  // Positions are fractions of the shown area: 0.5 of 320 is 160 and 0.25 of 240 is 60. Injection
  // happens in the client's tick, so the viewer need not tick here.
  for (int round = 0; round < 400 && screen_.pointer() != std::pair{160, 60}; ++round) {
    client_stream_->tick();
  }
  EXPECT_EQ(screen_.pointer(), (std::pair{160, 60}));
  // The viewer's pings came back as pongs.
  EXPECT_GT(viewer_stream_->link_stats().received(), 0u);
}

TEST_P(StreamE2e, MonitorSwitchFeedbackPingAndTheStopReleasingAHeldKey) {
  // Two monitors side by side, each in its own colour.
  screen_.add_monitor("TY-LEFT", 0, 0, kWidth / 2, kHeight, true);
  // Both monitors are in place before the session opens, so the client's capturer finds them from
  // its start.
  screen_.add_monitor("TY-RIGHT", kWidth / 2, 0, kWidth / 2, kHeight, false);
  ASSERT_NO_FATAL_FAILURE(open_ready_session());
  screen_.fill(0, 0, kWidth / 2, kHeight, 0x3060a0);
  screen_.fill(kWidth / 2, 0, kWidth / 2, kHeight, 0xa06030);
  screen_.fill(kWidth / 2 + 20, 40, 60, 60, 0x20c040);
  ASSERT_TRUE(
      viewer_channel_->send_message(*ic::encode_mouse_packet({ic::MouseEvent::Move{0.0f, 0.0f}})));
  // No choice has been sent yet, so the primary monitor on the left is the one expected.
  EXPECT_TRUE(picture_matches_screen(400, {0, 0, kWidth / 2, kHeight}));

  // The viewer picks the second monitor: the list says so, and the picture
  // and the pointer follow it.
  ASSERT_TRUE(viewer_channel_->send_message(*desktop::encode_capture_settings_message(
      {desktop::Resolution::automatic, desktop::Fps::f30, 55, 100, "1"})));
  // Drops the lists gathered before the switch; the one checked below was then collected after it.
  monitor_lists_.clear();
  EXPECT_TRUE(picture_matches_screen(400, {kWidth / 2, 0, kWidth / 2, kHeight}));
  ASSERT_FALSE(monitor_lists_.empty());
  EXPECT_EQ(nlohmann::json::parse(monitor_lists_.back())["selected"], "1");
  ASSERT_TRUE(
      viewer_channel_->send_message(*ic::encode_mouse_packet({ic::MouseEvent::Move{0.5f, 0.5f}})));
  // The middle of the right monitor, in whole-screen coordinates: 160 + 80 = 240 across and 120
  // down. Without the monitor's offset the pointer would stop at 80.
  EXPECT_TRUE(tick_client_until([&] {
    return screen_.pointer() == std::pair{kWidth / 2 + kWidth / 4, kHeight / 2};
  }));

  // The viewer's pings came back: it can now time the client's frames.
  const std::uint64_t now = core::unix_millis();
  EXPECT_TRUE(viewer_stream_->link_stats().estimate_latency(now, now).has_value());

  // A viewer that reports a backlog makes the client lower quality and scale.
  const auto before = client_stream_->rate();
  const desktop::StreamFeedback falling_behind{1, 100, 5, 6, 40};
  ASSERT_TRUE(
      viewer_channel_->send_message(*desktop::encode_stream_feedback_message(falling_behind)));
  EXPECT_TRUE(tick_client_until(
      [&] { return client_stream_->rate().scale_percent < before.scale_percent; }));
  // No tick lies between this check and the drop in scale, so quality must have fallen by then as
  // well.
  EXPECT_LT(client_stream_->rate().quality, before.quality);

  // A key the viewer holds is let go when the session's stream stops.
  ASSERT_TRUE(viewer_channel_->send_message(
      *ic::encode_keyboard_packet({ic::KeyboardEvent::KeyDown{"ShiftLeft", "Shift"}})));
  EXPECT_TRUE(tick_client_until([&] { return screen_.key_down(XK_Shift_L); }));
  client_stop_->store(true);
  // The tick that sees the flag must also release the key: it returns no further pause, and
  // nothing ticks between it and the check below.
  EXPECT_FALSE(client_stream_->tick());
  EXPECT_FALSE(screen_.key_down(XK_Shift_L));
}

// The client end in a process of its own: this test binary started again
// with the session's details in its environment. It ends its stream when its
// standard input says so (or closes).
TEST(StreamClientProcess, RunsTheClientEnd) {
  // In a normal run of the binary the variable is missing and this test skips itself.
  const std::string session_id = env_or_empty("TY_E2E_STREAM_SESSION");
  if (session_id.empty()) GTEST_SKIP() << "started by TheClientEndRunsInAProcessOfItsOwn only";
  // The server's CA reaches this process as the program's would: TY_TLS_CERT.
  const session::ApiClient base(env_or_empty("TY_E2E_STREAM_BASE"),
                                networking::make_http_access(networking::build_tls_client_config(
                                    networking::LocalCaSources::from_process())));
  const Road road = static_cast<Road>(std::atoi(env_or_empty("TY_E2E_STREAM_ROAD").c_str()));
  const std::string ticket = env_or_empty("TY_E2E_STREAM_TICKET");
  const std::string display = env_or_empty("TY_E2E_STREAM_DISPLAY");

  // Key and identity files are those of the parent's fixture, so this process signs its handshake
  // as the very device that accepted the session.
  auto protection = identity::user_key_protection(env_or_empty("TY_E2E_STREAM_KEY"));
  auto client = session::ClientState::create(env_or_empty("TY_E2E_STREAM_IDENTITY"), *protection);
  ASSERT_TRUE(client.has_value());
  session::RelayLink holder;
  session::ChannelState channel = session::new_client_channel(session_id, holder, ticket);
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!channel.encrypted && std::chrono::steady_clock::now() < give_up) {
    std::optional<session::HandshakeRequest> request;
    // The body is built anew, with a fresh time, until it has been posted; after that the calls go
    // out with an empty request until the channel is encrypted.
    if (!channel.handshake_posted) {
      auto built = session::build_handshake_body(channel.session_id, channel.ephemeral.public_hex(),
                                                 client->identity(), core::unix_millis_u128());
      if (built) request = std::move(*built);
    }
    (void)session::post_handshake(base, channel, std::move(request));
  }
  ASSERT_TRUE(channel.encrypted);
  if (road != Road::Envelopes) {
    const std::string setting = env_or_empty("TY_E2E_STREAM_RELAY");
    // The parent writes a missing ticket as an empty string; here it becomes a missing one again.
    std::optional<std::string> relay_ticket;
    if (!ticket.empty()) relay_ticket = ticket;
    ASSERT_EQ(session::select_transport_path(holder, setting, base, channel, 1, relay_ticket,
                                             road_options(road)),
              road_path(road));
  }

  ds::ClientStreamInputs inputs;
  inputs.app = std::make_shared<FakeApp>();
  inputs.channel = std::make_shared<ds::ChannelLinkPort>(
      session::open_channel_link(channel, holder), base, "client");
  inputs.capture = std::make_shared<core::GuardedMutex<desktop::CaptureSettings>>();
  inputs.switches = ds::testing::switches_all(true);
  inputs.stop = std::make_shared<std::atomic<bool>>(false);
  inputs.capturer = sc::make_screen_capturer(display);
  inputs.injector = ic::make_input_injector(display);
  // Copied before the move below, which leaves the pointer in `inputs` empty.
  ds::SharedFlag stop = inputs.stop;
  {
    ds::ClientStream stream(std::move(inputs));
    ::fcntl(0, F_SETFL, ::fcntl(0, F_GETFL) | O_NONBLOCK);
    // A tick gives the pause until the next one, or nothing once the stream has stopped. Standard
    // input was made non-blocking so that waiting for the command cannot hold up the stream.
    while (auto pause = stream.tick()) {
      char command = 0;
      // While the pipe is open and silent, read gives -1 and the stream goes on. After the parent
      // closes its end it gives 0, the flag is set, and the next tick ends the stream and lets go
      // of held keys.
      if (::read(0, &command, 1) >= 0) stop->store(true);  // a byte, or the end of input
      std::this_thread::sleep_for(*pause);
    }
  }
}

TEST_P(StreamE2e, TheClientEndRunsInAProcessOfItsOwn) {
  auto viewer_key = session::generate_ephemeral_key();
  const auto opened = open_session(viewer_key);
  ASSERT_TRUE(opened.has_value());
  viewer_.channel.emplace(session::new_viewer_channel(opened->session_id, std::move(viewer_key),
                                                      viewer_.holder,
                                                      opened->viewer_ticket.value_or("")));
  const std::string relay_setting =
      GetParam() == Road::TcpRelay ? "tcp://127.0.0.1:" + std::to_string(server_->tcp_relay_port())
                                   : "";

  // The client end: this binary again, in its own process.
  int input[2];
  // The read end becomes the child's standard input; the write end stays here, and closing it is
  // the signal to stop.
  ASSERT_EQ(::pipe(input), 0);
  std::vector<std::string> environment;
  // The child gets exactly the list passed to it, so the present environment is copied first. It
  // includes TY_TLS_CERT, by which the child finds the test CA.
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  environment.push_back("TY_E2E_STREAM_SESSION=" + opened->session_id);
  environment.push_back("TY_E2E_STREAM_BASE=" + base_);
  environment.push_back("TY_E2E_STREAM_ROAD=" + std::to_string(static_cast<int>(GetParam())));
  environment.push_back("TY_E2E_STREAM_TICKET=" + opened->client_ticket.value_or(""));
  environment.push_back("TY_E2E_STREAM_RELAY=" + relay_setting);
  environment.push_back("TY_E2E_STREAM_DISPLAY=" + xvfb_.display());
  environment.push_back("TY_E2E_STREAM_KEY=" + (dir_.path() / "keys" / "user.key").string());
  environment.push_back("TY_E2E_STREAM_IDENTITY=" +
                        (dir_.path() / "client" / "device-identity.json").string());
  // The pointers lead into the strings above, so they are taken only once that vector is complete;
  // another push_back could move the strings. A null pointer ends the list.
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // Finds the running binary whatever the working directory or the name it was started by.
  std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  // Limits the child to the one test, which also keeps it from starting children of its own.
  std::string filter = "--gtest_filter=StreamClientProcess.RunsTheClientEnd";
  char* argv[] = {program.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  // If the child kept a copy of the write end, its input would never end, and closing the parent's
  // copy would not stop it.
  posix_spawn_file_actions_addclose(&actions, input[1]);
  pid_t child = -1;
  const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  ASSERT_EQ(spawned, 0);
  // Closes the pipe, waits for the child to exit and returns its raw wait status. It is meant for
  // one call, as the descriptor and the child are both used up by it.
  auto finish_child = [&] {
    ::close(input[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
  };

  // The viewer end here.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!viewer_.channel->encrypted && std::chrono::steady_clock::now() < give_up) {
    (void)session::establish_channel(e2e::api_of(base_), *viewer_.channel, "viewer", "client");
  }
  // ASSERT returns from the test at once, so the child is stopped and waited for first.
  if (!viewer_.channel->encrypted) finish_child();
  ASSERT_TRUE(viewer_.channel->encrypted);
  if (GetParam() != Road::Envelopes) {
    // The child makes its own selection meanwhile, so this side can simply block, with no thread
    // as in open_ready_session.
    const auto path = session::select_transport_path(
        viewer_.holder, relay_setting, e2e::api_of(base_), *viewer_.channel, 2,
        opened->viewer_ticket, road_options(GetParam()));
    if (path != road_path(GetParam())) finish_child();
    ASSERT_EQ(path, road_path(GetParam()));
  }
  viewer_channel_ = std::make_shared<ds::ChannelLinkPort>(
      session::open_channel_link(*viewer_.channel, viewer_.holder), e2e::api_of(base_), "viewer");
  viewer_stream_ = std::make_unique<ds::ViewerStream>(ds::ViewerStreamInputs{
      viewer_app_, viewer_channel_, ds::testing::switches_all(true), nullptr, nullptr,
      std::make_shared<std::atomic<bool>>(false), ds::StreamClock{}});
  // The viewer ticks at its own pace until `done` holds or time runs out.
  auto view_until = [&](auto done) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      if (auto pause = viewer_stream_->tick()) std::this_thread::sleep_for(*pause);
    }
    return false;
  };
  auto picture_matches = [&] {
    auto shown = viewer_app_->payloads("screen-frame");
    // Each call judges only pictures that came since the last one. With none it answers false, and
    // view_until keeps ticking.
    viewer_app_->events.clear();
    if (shown.empty()) return false;
    auto picture = nlohmann::json::parse(shown.back());
    auto decoded = sc::decode_jpeg_to_bgra(decode_base64(picture["jpegBase64"].get<std::string>()));
    auto actual = sc::make_screen_capturer(xvfb_.display())->capture_rect({0, 0, kWidth, kHeight});
    return decoded && actual && psnr(decoded->pixels, actual->pixels) > 30.0;
  };

  screen_.fill(0, 0, kWidth, kHeight, 0x3060a0);
  screen_.fill(40, 30, 120, 90, 0xffd020);
  ASSERT_TRUE(
      viewer_channel_->send_message(*ic::encode_mouse_packet({ic::MouseEvent::Move{1.0f, 1.0f}})));
  EXPECT_TRUE(view_until(picture_matches));
  screen_.fill(200, 150, 70, 60, 0x20c040);
  EXPECT_TRUE(view_until(picture_matches));

  ASSERT_TRUE(
      viewer_channel_->send_message(*ic::encode_mouse_packet({ic::MouseEvent::Move{0.5f, 0.25f}})));
  // The child does the injecting; the ticks here only keep the viewer's end running while this
  // process watches the X server.
  EXPECT_TRUE(view_until([&] { return screen_.pointer() == std::pair{160, 60}; }));
  ASSERT_TRUE(viewer_channel_->send_message(
      *ic::encode_keyboard_packet({ic::KeyboardEvent::KeyDown{"ShiftLeft", "Shift"}})));
  // Waits until the key is really down, since otherwise the release checked at the end would prove
  // nothing.
  EXPECT_TRUE(view_until([&] { return screen_.key_down(XK_Shift_L); }));

  // The client process ends its stream: the held key comes up, and it exits cleanly.
  const int status = finish_child();
  // The child's exit code is that of its own test run, so a failed assertion over there fails this
  // test too.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(screen_.key_down(XK_Shift_L));
}

INSTANTIATE_TEST_SUITE_P(Roads, StreamE2e,
                         ::testing::Values(Road::Envelopes, Road::WebSocketRelay, Road::TcpRelay,
                                           Road::Direct),
                         [](const auto& info) {
                           switch (info.param) {
                             case Road::Envelopes:
                               return "Envelopes";
                             case Road::WebSocketRelay:
                               return "WebSocketRelay";
                             case Road::TcpRelay:
                               return "TcpRelay";
                             case Road::Direct:
                               return "Direct";
                           }
                           // Reached only by a value outside the four roads; every path of the
                           // lambda has to return a string.
                           return "";
                         });

}  // namespace
}  // namespace ty
