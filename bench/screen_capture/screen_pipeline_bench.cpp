// Each stage of the screen pipeline on a 1920 × 1080 desktop-like picture, and
// the client's whole capture-to-packet path beside bare tjCompress2 of the same
// frame at the same quality, timed turn by turn in the same run: a keyframe of
// a still screen, a keyframe of a screen redrawn all over, and a frame with
// 5 % of its tiles changed, capture included.
// ratio is our time over the limit's; allocs_per_op counts heap allocations
// of the process (the X server's are its own).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <turbojpeg.h>

#include <memory>
#include <optional>
#include <random>

#include "../support/alloc_counter.hpp"
#include "../support/paired_timing.hpp"
#include "cursor_blend.hpp"
#include "platform/x11/x11_capturer.hpp"
#include "ty/screen_capture/canvas.hpp"
#include "ty/screen_capture/capturer.hpp"
#include "ty/screen_capture/diff.hpp"
#include "ty/screen_capture/frame_packet.hpp"
#include "ty/screen_capture/jpeg.hpp"
#include "ty/screen_capture/scale.hpp"
#include "ty/testing/xvfb.hpp"
#include "x_test_client.hpp"

namespace sc = ty::screen_capture;

namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;

void fill(sc::CapturedFrame& f, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
          std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  for (std::uint32_t row = y; row < std::min(y + h, f.height); ++row) {
    for (std::uint32_t col = x; col < std::min(x + w, f.width); ++col) {
      std::uint8_t* p = &f.pixels[(std::size_t{row} * f.width + col) * 4];
      p[0] = b;
      p[1] = g;
      p[2] = r;
      p[3] = 0;
    }
  }
}

// A desktop: gradient wallpaper, a task bar, windows with title bars, lines of
// "text" (short dark runs on white) and a photo-like noisy area.
sc::CapturedFrame desktop_picture(std::uint32_t seed = 1) {
  sc::CapturedFrame f{std::vector<std::uint8_t>(std::size_t{kWidth} * kHeight * 4), kWidth,
                      kHeight};
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      std::uint8_t* p = &f.pixels[(std::size_t{y} * kWidth + x) * 4];
      p[0] = static_cast<std::uint8_t>(120 + x * 100 / kWidth);
      p[1] = static_cast<std::uint8_t>(60 + y * 80 / kHeight);
      p[2] = static_cast<std::uint8_t>(30 + (x + y) * 40 / (kWidth + kHeight));
    }
  }
  std::mt19937 rng(seed);
  fill(f, 0, kHeight - 40, kWidth, 40, 40, 40, 40);
  const std::uint32_t windows[][4] = {{80, 60, 1000, 700}, {700, 300, 1100, 650}};
  for (const auto& w : windows) {
    fill(f, w[0], w[1], w[2], w[3], 250, 250, 250);
    fill(f, w[0], w[1], w[2], 32, 120, 80, 30);
    for (std::uint32_t line = w[1] + 50; line + 14 < w[1] + w[3] - 200; line += 20) {
      std::uint32_t x = w[0] + 20;
      while (x + 40 < w[0] + w[2] - 20) {
        const std::uint32_t word = 10 + rng() % 60;
        for (std::uint32_t c = 0; c < word; c += 2 + rng() % 3) {
          fill(f, x + c, line + rng() % 4, 1 + rng() % 2, 8 + rng() % 6, 30, 30, 30);
        }
        x += word + 8;
      }
    }
  }
  // A photo: smooth colour with noise.
  for (std::uint32_t y = 500; y < 900; ++y) {
    for (std::uint32_t x = 1250; x < 1750; ++x) {
      std::uint8_t* p = &f.pixels[(std::size_t{y} * kWidth + x) * 4];
      const int n = static_cast<int>(rng() % 24);
      p[0] = static_cast<std::uint8_t>((x * 3 + n) & 0xFF);
      p[1] = static_cast<std::uint8_t>((y * 2 + n) & 0xFF);
      p[2] = static_cast<std::uint8_t>((x + y + n) & 0xFF);
    }
  }
  return f;
}

const sc::CapturedFrame& picture() {
  static const sc::CapturedFrame frame = desktop_picture();
  return frame;
}

// The picture with the first `percent` % of the tiles changed (row order).
sc::CapturedFrame with_changed_tiles(const sc::CapturedFrame& base, int percent) {
  sc::CapturedFrame f = base;
  const std::uint32_t across = (kWidth + 63) / 64;
  const std::uint32_t total = across * ((kHeight + 63) / 64);
  const std::uint32_t count = total * percent / 100;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t x = (i % across) * 64 + 10;
    const std::uint32_t y = (i / across) * 64 + 10;
    fill(f, x, y, 30, 12, 0, 90, 200);
  }
  return f;
}

// A private X server showing the picture, shared by the capture benchmarks.
struct XFixture {
  ty::testing::XvfbServer server{static_cast<int>(kWidth), static_cast<int>(kHeight)};
  sc::testing::XTestClient client{server.display()};
  Window window = 0;
  XFixture() {
    window = client.show(0, 0, picture());
    client.move_pointer(900, 500);
  }
};

XFixture* x_fixture() {
  static std::unique_ptr<XFixture> fixture = []() -> std::unique_ptr<XFixture> {
    try {
      return std::make_unique<XFixture>();
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  return fixture.get();
}

void capture(benchmark::State& state, bool shm) {
  XFixture* x = x_fixture();
  if (x == nullptr) {
    state.SkipWithError("no X server (Xvfb) available");
    return;
  }
  auto capturer = sc::x11::make_x11_capturer(x->server.display(), shm);
  for (auto _ : state) {
    auto frame = capturer->capture_rect({0, 0, kWidth, kHeight});
    if (!frame) {
      state.SkipWithError("capture failed");
      return;
    }
    benchmark::DoNotOptimize(frame->pixels.data());
  }
}
void BM_CaptureXShm(benchmark::State& state) {
  capture(state, true);
}
void BM_CaptureXGetImage(benchmark::State& state) {
  capture(state, false);
}
BENCHMARK(BM_CaptureXShm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureXGetImage)->Unit(benchmark::kMillisecond);

void BM_CursorBlend(benchmark::State& state) {
  sc::CapturedFrame frame = picture();
  sc::CursorImage cursor{900, 500, 32, 32, std::vector<std::uint32_t>(32 * 32, 0x80404040)};
  for (auto _ : state) {
    sc::blend_cursor(frame, cursor);
    benchmark::DoNotOptimize(frame.pixels.data());
  }
}
BENCHMARK(BM_CursorBlend)->Unit(benchmark::kMicrosecond);

void BM_DownscaleTo70Percent(benchmark::State& state) {
  for (auto _ : state) {
    auto out = sc::downscale_box(picture().pixels, kWidth, kHeight, 1344, 756);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_DownscaleTo70Percent)->Unit(benchmark::kMillisecond);

// An unchanged screen: the differ hashes every tile and finds nothing to send.
void BM_TileHashing(benchmark::State& state) {
  sc::DifferState differ;
  (void)sc::encode_frame_diff(differ, picture(), 70, false);
  for (auto _ : state) {
    auto delta = sc::encode_frame_diff(differ, picture(), 70, false);
    benchmark::DoNotOptimize(delta);
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t{kWidth} * kHeight * 4);
}
BENCHMARK(BM_TileHashing)->Unit(benchmark::kMillisecond);

// Scattered changes: every other tile hashed on its own (a blinking cursor, a
// clock, a small marker are one or two tiles each).
void BM_ScatteredTileHashes(benchmark::State& state) {
  const sc::CapturedFrame& frame = picture();
  const std::uint32_t across = kWidth / sc::kTileSize;
  const std::uint32_t down = (kHeight + sc::kTileSize - 1) / sc::kTileSize;
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (std::uint32_t ty = 0; ty < down; ++ty) {
      for (std::uint32_t tx = ty % 2; tx < across; tx += 2) sum += sc::tile_hash(frame, tx, ty);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["us_per_tile"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * across * down / 2,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ScatteredTileHashes)->Unit(benchmark::kMillisecond);

void full_jpeg(benchmark::State& state, std::uint8_t quality) {
  sc::JpegEncoder encoder;
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    if (!encoder.encode(picture().pixels, kWidth, kHeight, quality, out)) {
      state.SkipWithError("encode failed");
      return;
    }
  }
  state.counters["jpeg_kb"] = static_cast<double>(out.size()) / 1024.0;
}
void BM_FullJpeg420(benchmark::State& state) {
  full_jpeg(state, 70);
}
void BM_FullJpeg444(benchmark::State& state) {
  full_jpeg(state, 90);
}
BENCHMARK(BM_FullJpeg420)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullJpeg444)->Unit(benchmark::kMillisecond);

// The limit: tjCompress2 alone, same picture, flags and buffer reuse.
void bare_tj(benchmark::State& state, int subsampling, int quality) {
  tjhandle handle = tjInitCompress();
  unsigned long capacity = tjBufSize(kWidth, kHeight, TJSAMP_444);
  unsigned char* buffer = tjAlloc(static_cast<int>(capacity));
  for (auto _ : state) {
    unsigned long size = capacity;
    tjCompress2(handle, picture().pixels.data(), kWidth, 0, kHeight, TJPF_BGRX, &buffer, &size,
                subsampling, quality, TJFLAG_NOREALLOC);
    benchmark::DoNotOptimize(buffer);
  }
  tjFree(buffer);
  tjDestroy(handle);
}
void BM_BareTjCompress2_420(benchmark::State& state) {
  bare_tj(state, TJSAMP_420, 70);
}
void BM_BareTjCompress2_444(benchmark::State& state) {
  bare_tj(state, TJSAMP_444, 90);
}
BENCHMARK(BM_BareTjCompress2_420)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareTjCompress2_444)->Unit(benchmark::kMillisecond);

// Differ with the given share of tiles changed between consecutive frames.
void BM_ChangedTiles(benchmark::State& state) {
  const int percent = static_cast<int>(state.range(0));
  const sc::CapturedFrame a = picture();
  const sc::CapturedFrame b = with_changed_tiles(a, percent);
  sc::DifferState differ;
  (void)sc::encode_frame_diff(differ, a, 70, false);
  bool flip = false;
  std::size_t tiles = 0;
  for (auto _ : state) {
    flip = !flip;
    auto delta = sc::encode_frame_diff(differ, flip ? b : a, 70, false);
    if (!delta || !std::holds_alternative<std::vector<sc::EncodedTile>>(*delta)) {
      state.SkipWithError("expected tiles");
      return;
    }
    tiles = std::get<std::vector<sc::EncodedTile>>(*delta).size();
  }
  state.counters["tiles"] = static_cast<double>(tiles);
}
BENCHMARK(BM_ChangedTiles)->Arg(5)->Arg(30)->Arg(60)->Unit(benchmark::kMillisecond);

void BM_ViewerDecodeAndComposite(benchmark::State& state) {
  const auto full = *sc::encode_jpeg(picture().pixels, kWidth, kHeight, 70);
  sc::DifferState differ;
  (void)sc::encode_frame_diff(differ, picture(), 70, false);
  auto delta = sc::encode_frame_diff(differ, with_changed_tiles(picture(), 30), 70, false);
  const auto tiles = std::get<std::vector<sc::EncodedTile>>(*delta);
  sc::TileCanvas canvas;
  for (auto _ : state) {
    if (!canvas.load_jpeg(full) || !canvas.apply_tiles(kWidth, kHeight, 64, tiles)) {
      state.SkipWithError("decode failed");
      return;
    }
  }
}
BENCHMARK(BM_ViewerDecodeAndComposite)->Unit(benchmark::kMillisecond);

// Capture, size policy, full-frame encode and the "TYF2" packet.
void BM_CaptureToPacket(benchmark::State& state) {
  XFixture* x = x_fixture();
  if (x == nullptr) {
    state.SkipWithError("no X server (Xvfb) available");
    return;
  }
  auto capturer = sc::make_screen_capturer(x->server.display());
  sc::DifferState differ;
  sc::CaptureSettings settings;
  for (auto _ : state) {
    auto frame = sc::capture_scaled_frame(*capturer, settings);
    if (!frame) {
      state.SkipWithError("capture failed");
      return;
    }
    auto delta = sc::encode_frame_diff(differ, *frame, 70, true);
    if (!delta) {
      state.SkipWithError("encode failed");
      return;
    }
    auto packet = sc::encode_full_frame_packet(frame->width, frame->height,
                                               std::get<sc::FullFrameJpeg>(*delta).jpeg, 70, 1);
    benchmark::DoNotOptimize(packet.data());
  }
}
BENCHMARK(BM_CaptureToPacket)->Unit(benchmark::kMillisecond);

// The limit of the client rows: tjCompress2 alone on the picture, 4:2:0 at
// quality 70, its buffer reused.
class BareCompress {
 public:
  BareCompress() : handle_(tjInitCompress()), capacity_(tjBufSize(kWidth, kHeight, TJSAMP_444)) {
    buffer_ = tjAlloc(static_cast<int>(capacity_));
  }
  BareCompress(const BareCompress&) = delete;
  BareCompress& operator=(const BareCompress&) = delete;
  ~BareCompress() {
    tjFree(buffer_);
    tjDestroy(handle_);
  }
  void operator()() { (*this)(picture()); }
  void operator()(const sc::CapturedFrame& frame) {
    unsigned long size = capacity_;
    tjCompress2(handle_, frame.pixels.data(), kWidth, 0, kHeight, TJPF_BGRX, &buffer_, &size,
                TJSAMP_420, 70, TJFLAG_NOREALLOC);
    benchmark::DoNotOptimize(buffer_);
  }

 private:
  tjhandle handle_;
  unsigned long capacity_;
  unsigned char* buffer_ = nullptr;
};

// What the client stream does per frame once its monitor list is known:
// capture into kept buffers, difference, encode, build the message.
struct ClientPath {
  std::unique_ptr<sc::ScreenCapturer> capturer;
  sc::FrameCapture frames;
  sc::DifferState differ;
  sc::CaptureRect rect{0, 0, kWidth, kHeight};
  std::uint8_t scale_percent = 100;
  bool failed = false;
  std::size_t tiles = 0;

  explicit ClientPath(const std::string& display, std::uint8_t scale = 100)
      : capturer(sc::make_screen_capturer(display)), scale_percent(scale) {}

  void frame(bool keyframe) {
    // A keyframe is sure to be a full frame: its bands are coded as the rows
    // of a whole copy arrive.
    auto captured = frames.capture(*capturer, rect, sc::Resolution::automatic, scale_percent,
                                   keyframe ? std::optional<std::uint8_t>(70) : std::nullopt);
    if (!captured) {
      failed = true;
      return;
    }
    const sc::CapturedFrame& f = captured->get();
    auto delta = sc::encode_frame_diff(differ, f, 70, keyframe, &frames.changes());
    if (!delta) {
      failed = true;
      return;
    }
    std::vector<std::uint8_t> packet;
    if (auto* full = std::get_if<sc::FullFrameJpeg>(&*delta)) {
      packet = sc::encode_full_frame_packet(f.width, f.height, full->jpeg, 70, 1);
      tiles = 0;
    } else {
      const auto& list = std::get<std::vector<sc::EncodedTile>>(*delta);
      packet = sc::encode_tiles_packet(f.width, f.height, sc::kTileSize, list, 1);
      tiles = list.size();
    }
    benchmark::DoNotOptimize(packet.data());
  }
};

void BM_ClientFullFrameVsBareTj(benchmark::State& state) {
  XFixture* x = x_fixture();
  if (x == nullptr) {
    state.SkipWithError("no X server (Xvfb) available");
    return;
  }
  x->client.put(x->window, 0, 0, picture());
  ClientPath client(x->server.display());
  BareCompress bare;
  for (int i = 0; i < 3; ++i) client.frame(true);  // buffers and connection in place
  const auto before = bench_support::allocations();
  for (int i = 0; i < 8; ++i) client.frame(true);
  state.counters["allocs_per_op"] = bench_support::per_op(before, 8);
  auto times = bench_support::paired(state, 1, bare, [&] { client.frame(true); });
  if (client.failed) state.SkipWithError("client path failed");
  state.counters["ratio"] = times.time_ratio();
}
BENCHMARK(BM_ClientFullFrameVsBareTj)->UseManualTime()->Unit(benchmark::kMillisecond);

// A screen redrawn all over before each frame: it alternates between the picture
// and the picture with every tile changed.
struct RedrawnScreen {
  explicit RedrawnScreen(XFixture& fixture) : x(fixture) {
    x.client.put(x.window, 0, 0, picture());
  }
  void redraw() {
    flip = !flip;
    x.client.put(x.window, 0, 0, flip ? other : picture());
  }
  // What the next redraw shows.
  const sc::CapturedFrame& next() const { return flip ? picture() : other; }
  // A few redrawn frames first, so the buffers have their sizes.
  void warm_up(ClientPath& client) {
    for (int i = 0; i < 3; ++i) {
      redraw();
      client.frame(true);
    }
  }

  XFixture& x;
  const sc::CapturedFrame other = with_changed_tiles(picture(), 100);
  bool flip = false;
};

// A keyframe of a screen that was redrawn all over since the last frame:
// the whole capture, every tile hashed, the encode. The screen alternates
// between the picture and the picture with every tile changed, drawn untimed;
// the limit compresses the same picture the screen shows.
void BM_ClientRedrawnFullFrameVsBareTj(benchmark::State& state) {
  XFixture* x = x_fixture();
  if (x == nullptr) {
    state.SkipWithError("no X server (Xvfb) available");
    return;
  }
  RedrawnScreen screen(*x);
  ClientPath client(x->server.display());
  BareCompress bare;
  screen.warm_up(client);
  std::uint64_t allocations = 0;
  for (int i = 0; i < 4; ++i) {
    screen.redraw();
    const auto before = bench_support::allocations();
    client.frame(true);
    allocations += bench_support::allocations() - before;
  }
  state.counters["allocs_per_op"] = static_cast<double>(allocations) / 4;
  auto times = bench_support::paired_with_setup(
      state, [&] { bare(screen.next()); }, [&] { client.frame(true); }, [&] { screen.redraw(); });
  if (client.failed) state.SkipWithError("client path failed");
  state.counters["ratio"] = times.time_ratio();
}
BENCHMARK(BM_ClientRedrawnFullFrameVsBareTj)->UseManualTime()->Unit(benchmark::kMillisecond);

// Where the redrawn keyframe's time goes, stage by stage (medians, wall
// time): the whole capture (the X server's copy in strips, each strip copied
// into the kept frame and its tiles hashed on the capturer's worker while
// the server copies the next; the cursor fetched and drawn in; the full
// frame's bands coded as the rows arrive), the differ (the hashes and the
// bands taken from the capture), the message. process_cpu_us is the
// processor time of all our threads over the same span (the X server's is
// its own).
void BM_ClientRedrawnStages(benchmark::State& state) {
  XFixture* x = x_fixture();
  if (x == nullptr) {
    state.SkipWithError("no X server (Xvfb) available");
    return;
  }
  RedrawnScreen screen(*x);
  ClientPath client(x->server.display());
  screen.warm_up(client);
  using Clock = std::chrono::steady_clock;
  const auto us = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::micro>(b - a).count();
  };
  const auto process_cpu_us = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return 1e6 * static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  };
  std::vector<double> capture_us, diff_us, packet_us, cpu_us;
  for (auto _ : state) {
    state.PauseTiming();
    screen.redraw();
    state.ResumeTiming();
    const double cpu_before = process_cpu_us();
    const auto a = Clock::now();
    auto captured =
        client.frames.capture(*client.capturer, client.rect, sc::Resolution::automatic, 100, 70);
    const auto b = Clock::now();
    if (!captured) {
      state.SkipWithError("capture failed");
      return;
    }
    const sc::CapturedFrame& f = captured->get();
    auto delta = sc::encode_frame_diff(client.differ, f, 70, true, &client.frames.changes());
    const auto c = Clock::now();
    if (!delta || !std::holds_alternative<sc::FullFrameJpeg>(*delta)) {
      state.SkipWithError("expected a full frame");
      return;
    }
    auto packet = sc::encode_full_frame_packet(f.width, f.height,
                                               std::get<sc::FullFrameJpeg>(*delta).jpeg, 70, 1);
    benchmark::DoNotOptimize(packet.data());
    const auto d = Clock::now();
    cpu_us.push_back(process_cpu_us() - cpu_before);
    capture_us.push_back(us(a, b));
    diff_us.push_back(us(b, c));
    packet_us.push_back(us(c, d));
  }
  state.counters["capture_us"] = bench_support::median(capture_us);
  state.counters["diff_encode_us"] = bench_support::median(diff_us);
  state.counters["packet_us"] = bench_support::median(packet_us);
  state.counters["process_cpu_us"] = bench_support::median(cpu_us);
}
BENCHMARK(BM_ClientRedrawnStages)->Unit(benchmark::kMillisecond);

// The screen alternates between the picture and the picture with the first
// 5 % of its tiles changed (all in the top tile row), drawn untimed before
// each frame of ours, sent at `scale` percent.
void client_five_percent(benchmark::State& state, std::uint8_t scale) {
  XFixture* x = x_fixture();
  if (x == nullptr) {
    state.SkipWithError("no X server (Xvfb) available");
    return;
  }
  const auto band = [](const sc::CapturedFrame& f) {
    sc::CapturedFrame out{{}, f.width, 64};
    out.pixels.assign(f.pixels.begin(), f.pixels.begin() + std::size_t{f.width} * 64 * 4);
    return out;
  };
  const sc::CapturedFrame plain = band(picture());
  const sc::CapturedFrame changed = band(with_changed_tiles(picture(), 5));
  x->client.put(x->window, 0, 0, picture());
  ClientPath client(x->server.display(), scale);
  BareCompress bare;
  bool flip = false;
  const auto change_screen = [&] {
    flip = !flip;
    x->client.put(x->window, 0, 0, flip ? changed : plain);
  };
  client.frame(false);
  for (int i = 0; i < 2; ++i) {
    change_screen();
    client.frame(false);
  }
  std::uint64_t allocations = 0;
  for (int i = 0; i < 8; ++i) {
    change_screen();
    const auto before = bench_support::allocations();
    client.frame(false);
    allocations += bench_support::allocations() - before;
  }
  state.counters["allocs_per_op"] = static_cast<double>(allocations) / 8;
  auto times = bench_support::paired_with_setup(
      state, bare, [&] { client.frame(false); }, change_screen);
  if (client.failed) state.SkipWithError("client path failed");
  state.counters["tiles"] = static_cast<double>(client.tiles);
  state.counters["ratio"] = times.time_ratio();
}

void BM_ClientFivePercentVsBareTj(benchmark::State& state) {
  client_five_percent(state, 100);
}
BENCHMARK(BM_ClientFivePercentVsBareTj)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same at 70 %, the scale the rate controller steps down to on a busy
// link: the capture's changes are filtered down alone.
void BM_ClientFivePercentScaledVsBareTj(benchmark::State& state) {
  client_five_percent(state, 70);
}
BENCHMARK(BM_ClientFivePercentScaledVsBareTj)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
