// Both stream threads' ends in one process: the client end captures a private
// Xvfb screen and injects into it; the ends talk over the real sealed channel
// on an in-process relay link. The ticks run in turn on the test's thread,
// with a hand-driven clock, so nothing here waits on time.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <nlohmann/json.hpp>

#include "stream_fakes.hpp"
#include "ty/session/channel.hpp"
#include "ty/session/e2e_crypto.hpp"
#include "ty/desktop/stream/channel_link_port.hpp"
#include "ty/desktop/stream/client_stream.hpp"
#include "ty/desktop/stream/viewer_stream.hpp"
#include "ty/input_control/input_events.hpp"
#include "ty/transport/transport.hpp"
#include "ty/screen_capture/frame_packet.hpp"
#include "ty/screen_capture/jpeg.hpp"
#include "ty/testing/xvfb.hpp"

// Last: Xlib's macros (Status, None, ...) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace ty::desktop::stream {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace sc = screen_capture;
namespace ic = input_control;
using namespace ty::session;

constexpr int kWidth = 640;
constexpr int kHeight = 480;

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
    if (++count == 4) {
      out.push_back(static_cast<std::uint8_t>(bits >> 16));
      out.push_back(static_cast<std::uint8_t>(bits >> 8));
      out.push_back(static_cast<std::uint8_t>(bits));
      bits = 0;
      count = 0;
    }
  }
  if (count == 3) {
    out.push_back(static_cast<std::uint8_t>(bits >> 10));
    out.push_back(static_cast<std::uint8_t>(bits >> 2));
  } else if (count == 2) {
    out.push_back(static_cast<std::uint8_t>(bits >> 4));
  }
  return out;
}

double psnr(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size() || a.empty()) return 0.0;
  double sum = 0.0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i % 4 == 3) continue;
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
    ++n;
  }
  return sum == 0.0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(n)));
}

// A test X client showing a full-screen window whose pixels the test sets.
class ScreenWindow {
 public:
  explicit ScreenWindow(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    if (display_ == nullptr) throw std::runtime_error("cannot open " + display);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    window_ =
        XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, kWidth, kHeight, 0,
                      CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
    XSelectInput(display_, window_, ExposureMask);
    XMapRaised(display_, window_);
    XEvent event;
    XWindowEvent(display_, window_, ExposureMask, &event);
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    gc_ = XCreateGC(display_, window_, 0, nullptr);
  }
  ~ScreenWindow() {
    XFreeGC(display_, gc_);
    XCloseDisplay(display_);
  }

  // Bands of colour with a gradient: a picture JPEG keeps well.
  void draw_pattern(int shift) {
    Bytes pixels(std::size_t{kWidth} * kHeight * 4);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        auto* p = &pixels[(std::size_t(y) * kWidth + x) * 4];
        p[0] = static_cast<std::uint8_t>((x + shift) / 3);
        p[1] = static_cast<std::uint8_t>(y / 2);
        p[2] = ((x + shift) / 80 + y / 60) % 2 ? 220 : 30;
      }
    }
    put(pixels);
  }

  void fill_rect(int x, int y, int w, int h, unsigned long colour) {
    XSetForeground(display_, gc_, colour);
    XFillRectangle(display_, window_, gc_, x, y, w, h);
    XSync(display_, False);
  }

  std::pair<int, int> pointer() {
    Window root, child;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &root_x, &root_y, &win_x,
                  &win_y, &mask);
    return {root_x, root_y};
  }

  bool key_down(KeySym sym) {
    char keys[32];
    XQueryKeymap(display_, keys);
    const KeyCode code = XKeysymToKeycode(display_, sym);
    return (keys[code / 8] >> (code % 8)) & 1;
  }

 private:
  void put(Bytes& pixels) {
    XImage* image =
        XCreateImage(display_, DefaultVisual(display_, DefaultScreen(display_)), 24, ZPixmap, 0,
                     reinterpret_cast<char*>(pixels.data()), kWidth, kHeight, 32, kWidth * 4);
    image->byte_order = LSBFirst;
    XPutImage(display_, window_, gc_, image, 0, 0, 0, 0, kWidth, kHeight);
    image->data = nullptr;
    XDestroyImage(image);
    XSync(display_, False);
  }

  Display* display_;
  Window window_ = 0;
  GC gc_ = nullptr;
};

// The two channel ends of one session over an in-process relay link.
struct SessionLink {
  std::shared_ptr<ChannelLinkPort> client;
  std::shared_ptr<ChannelLinkPort> viewer;

  SessionLink() {
    RelayLink client_holder;
    RelayLink viewer_holder;
    auto pair = transport::make_in_process_pair(transport::Role::Client, transport::Role::Viewer,
                                                transport::TransportKind::TcpRelay, 256);
    client_holder.store(std::move(pair.first));
    viewer_holder.store(std::move(pair.second));
    ChannelState client_state = new_client_channel("stream-session", client_holder);
    ChannelState viewer_state =
        new_viewer_channel("stream-session", generate_ephemeral_key(), viewer_holder);
    // Both ends hold the key the handshake would give them.
    client_state.key =
        derive_session_key(client_state.ephemeral, viewer_state.ephemeral.public_hex(),
                           text_bytes("stream-session"))
            .value();
    viewer_state.key =
        derive_session_key(viewer_state.ephemeral, client_state.ephemeral.public_hex(),
                           text_bytes("stream-session"))
            .value();
    // No server behind the envelope fallback: the relay link carries all.
    const ApiClient no_server(
        "", networking::make_http_access(std::make_shared<const networking::TlsConfig>()));
    client = std::make_shared<ChannelLinkPort>(open_channel_link(client_state, client_holder),
                                               no_server, kClientDirection);
    viewer = std::make_shared<ChannelLinkPort>(open_channel_link(viewer_state, viewer_holder),
                                               no_server, kViewerDirection);
  }
};

// A wait on the link ends when the peer's message comes, not at its end.
TEST(StreamChannelLink, WaitEndsWhenTheMessageArrives) {
  SessionLink link;
  EXPECT_TRUE(link.viewer->wait_inbound(20ms).empty());

  const auto start = std::chrono::steady_clock::now();
  std::jthread peer([&] {
    std::this_thread::sleep_for(30ms);
    (void)link.client->send_message(bytes_of("RCH1hello"));
  });
  auto messages = link.viewer->wait_inbound(30s);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].plaintext, bytes_of("RCH1hello"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // Delivered once: neither a drain nor another wait brings it again.
  EXPECT_TRUE(link.viewer->drain().empty());
  EXPECT_TRUE(link.viewer->wait_inbound(10ms).empty());
}

class StreamSession : public ::testing::Test {
 protected:
  ty::testing::XvfbServer xvfb{kWidth, kHeight};
  ScreenWindow screen{xvfb.display()};
  FakeTime time;
  SessionLink link;
  std::shared_ptr<FakeApp> client_app = std::make_shared<FakeApp>();
  std::shared_ptr<FakeApp> viewer_app = std::make_shared<FakeApp>();
  SessionSwitches client_switches = switches_all(true);
  SessionSwitches viewer_switches = switches_all(true);
  SharedFlag client_stop = std::make_shared<std::atomic<bool>>(false);
  SharedFlag viewer_stop = std::make_shared<std::atomic<bool>>(false);
  SharedCaptureSettings capture = std::make_shared<core::GuardedMutex<CaptureSettings>>();
  std::unique_ptr<ClientStream> client;
  std::unique_ptr<ViewerStream> viewer;

  void SetUp() override {
    ClientStreamInputs inputs;
    inputs.app = client_app;
    inputs.channel = link.client;
    inputs.capture = capture;
    inputs.switches = client_switches;
    inputs.stop = client_stop;
    inputs.capturer = sc::make_screen_capturer(xvfb.display());
    inputs.injector = ic::make_input_injector(xvfb.display());
    inputs.clock = time.clock();
    client = std::make_unique<ClientStream>(std::move(inputs));
    viewer = std::make_unique<ViewerStream>(ViewerStreamInputs{
        viewer_app, link.viewer, viewer_switches, nullptr, nullptr, viewer_stop, time.clock()});
  }

  // Runs both ends in turn until the viewer shows a picture; the last one.
  std::optional<nlohmann::json> next_picture(int rounds = 20) {
    for (int i = 0; i < rounds; ++i) {
      time.advance(50ms);
      client->tick();
      viewer->tick();
      auto shown = viewer_app->payloads("screen-frame");
      viewer_app->events.clear();
      if (!shown.empty()) return nlohmann::json::parse(shown.back());
    }
    return std::nullopt;
  }

  // The picture's pixels against the screen's.
  double match(const nlohmann::json& picture) {
    auto decoded = sc::decode_jpeg_to_bgra(decode_base64(picture["jpegBase64"].get<std::string>()));
    if (!decoded) return 0.0;
    auto capturer = sc::make_screen_capturer(xvfb.display());
    auto actual = capturer->capture_rect({0, 0, kWidth, kHeight});
    if (!actual) return 0.0;
    return psnr(decoded->pixels, actual->pixels);
  }

  void send_from_viewer(const Bytes& message) { ASSERT_TRUE(link.viewer->send_message(message)); }
};

TEST_F(StreamSession, ViewerPictureFollowsTheClientScreen) {
  // Keep the pointer, which capture draws in, in a corner that stays put.
  send_from_viewer(*ic::encode_mouse_packet({ic::MouseEvent::Move{1.0f, 1.0f}}));
  screen.draw_pattern(0);
  auto first = next_picture();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["width"], kWidth);
  EXPECT_EQ((*first)["height"], kHeight);
  EXPECT_GT(match(*first), 30.0);

  screen.fill_rect(100, 100, 90, 50, 0x00ff00);  // a few tiles change
  auto second = next_picture();
  ASSERT_TRUE(second);
  EXPECT_GT(match(*second), 30.0);

  screen.draw_pattern(40);  // most of the screen changes: a full frame again
  auto third = next_picture();
  ASSERT_TRUE(third);
  EXPECT_GT(match(*third), 30.0);
}

TEST_F(StreamSession, PingPongAndFeedbackFlowBetweenTheEnds) {
  screen.draw_pattern(0);
  for (int i = 0; i < 30; ++i) {
    screen.fill_rect(i * 10, 0, 10, 10, 0xffffff);
    ASSERT_TRUE(next_picture()) << i;
  }
  // The viewer's ping came back: it measured the time, and the client's
  // controller heard from the viewer (a calm link lifts the quality).
  EXPECT_GT(viewer->link_stats().received(), 30u);
  EXPECT_EQ(viewer->link_stats().lost(), 0u);
  EXPECT_GT(client->rate().quality, 70);
  ASSERT_TRUE(viewer_app->live_stats);
}

TEST_F(StreamSession, ViewerInputArrivesOnTheStreamedScreenAndStopReleasesHeldKeys) {
  screen.draw_pattern(0);
  ASSERT_TRUE(next_picture());
  send_from_viewer(*ic::encode_mouse_packet({ic::MouseEvent::Move{0.25f, 0.5f}}));
  send_from_viewer(*ic::encode_keyboard_packet({ic::KeyboardEvent::KeyDown{"ShiftLeft", "Shift"}}));
  next_picture(2);
  EXPECT_EQ(screen.pointer(), (std::pair{160, 240}));
  EXPECT_TRUE(screen.key_down(XK_Shift_L));

  client_stop->store(true);
  EXPECT_FALSE(client->tick());
  EXPECT_FALSE(screen.key_down(XK_Shift_L));
}

TEST_F(StreamSession, HostileClientMessagesAreDroppedAndTheViewerGoesOn) {
  // A well-formed JPEG to build bad messages around.
  Bytes pixels(64 * 64 * 4, 128);
  const Bytes tile_jpeg = *sc::encode_jpeg(pixels, 64, 64, 70);
  const auto tiles_at = [&](std::uint16_t column, std::uint32_t width) {
    return sc::encode_tiles_packet(width, 64, 64,
                                   std::vector{sc::EncodedTile{tile_jpeg, column, 0}}, 1);
  };
  Bytes truncated = sc::encode_full_frame_packet(64, 64, tile_jpeg, 70, 1);
  truncated.resize(truncated.size() / 2);
  Bytes tile_count_lies = tiles_at(0, 64);
  tile_count_lies[15] = 0xff;  // claims far more tiles than it carries
  const Bytes not_a_jpeg = sc::encode_full_frame_packet(64, 64, bytes_of("plain text"), 70, 1);
  const Bytes broken_tile = sc::encode_tiles_packet(
      64, 64, 64, std::vector{sc::EncodedTile{bytes_of("\xff\xd8not jpeg"), 0, 0}}, 1);
  struct Case {
    const char* name;
    Bytes message;
  } cases[] = {
      {"unknown tag", bytes_of("ZZZZ\x01\x02\x03")},
      {"short", bytes_of("TY")},
      {"truncated frame", truncated},
      {"tile count past the end", tile_count_lies},
      {"tiles outside the canvas", tiles_at(400, 64)},
      {"canvas over the size bound", tiles_at(0, 9000)},
      {"full frame without a JPEG", not_a_jpeg},
      {"tile that does not decode", broken_tile},
      {"oversized unknown", Bytes(300'000, 'x')},
  };
  screen.draw_pattern(0);
  ASSERT_TRUE(next_picture());
  for (const auto& c : cases) {
    ASSERT_TRUE(link.client->send_message(c.message)) << c.name;
    viewer->tick();
    auto shown = viewer_app->payloads("screen-frame");
    viewer_app->events.clear();
    for (const auto& payload : shown) {
      // Whatever is shown is a picture that decodes.
      auto json = nlohmann::json::parse(payload);
      EXPECT_TRUE(sc::decode_jpeg_to_bgra(decode_base64(json["jpegBase64"].get<std::string>())))
          << c.name;
    }
  }
  // The stream goes on and shows the client's screen again.
  screen.draw_pattern(40);
  auto picture = next_picture();
  ASSERT_TRUE(picture);
  EXPECT_GT(match(*picture), 30.0);
}

}  // namespace
}  // namespace ty::desktop::stream
