// The screen stream against a VNC server on the same screen: frames per
// second that reach the viewer, capture-to-picture latency (p50, p95) read
// from the animator's time marker, and the processor time of both ends.
//
// Ours: the client stream thread captures the Xvfb screen and sends over a
// TCP relay on loopback; the viewer stream thread turns the frames into
// "screen-frame" events. Theirs, measured in the same run on the same screen
// and animation: x11vnc with a plain viewer (bench/stream/rfb_client). The
// script beside this file starts Xvfb, the animator and x11vnc and passes:
//   TY_BENCH_DISPLAY, TY_BENCH_VNC_PORT, TY_BENCH_VNC_PID, TY_BENCH_FPS (30
//   or 60), TY_BENCH_WORKLOAD (its name, for the report), TY_BENCH_SECONDS,
//   TY_BENCH_ROUNDS (rounds of theirs then ours; medians are reported).
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "frame_marker.hpp"
#include "rfb_client.hpp"
#include "stage_probes.hpp"
#include "tcp_relay_stub.hpp"
#include "ty/networking/http_client.hpp"
#include "ty/networking/tls_config.hpp"
#include "ty/session/channel.hpp"
#include "ty/session/e2e_crypto.hpp"
#include "ty/desktop/stream/channel_link_port.hpp"
#include "ty/desktop/stream/client_stream.hpp"
#include "ty/desktop/stream/viewer_stream.hpp"
#include "ty/input_control/injector.hpp"
#include "ty/transport/tcp_link.hpp"
#include "ty/screen_capture/capturer.hpp"
#include "ty/screen_capture/jpeg.hpp"

namespace {

using namespace ty;
using namespace ty::desktop;
using namespace ty::desktop::stream;
using namespace ty::session;
using Clock = std::chrono::steady_clock;

// No server behind the envelope fallback: the relay link carries everything.
ApiClient no_server() {
  return ApiClient("",
                   networking::make_http_access(std::make_shared<const networking::TlsConfig>()));
}

constexpr std::chrono::seconds kWarmUp{2};

std::string env(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// User and system time of a process or thread from its /proc stat file.
double stat_cpu_seconds(const std::string& stat_path) {
  std::ifstream stat(stat_path);
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0.0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double process_cpu_seconds(const std::string& pid) {
  return stat_cpu_seconds("/proc/" + pid + "/stat");
}

// The threads of this process, by id.
std::vector<std::string> own_thread_ids() {
  std::vector<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.push_back(entry.path().filename().string());
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Threads that `start` made (a link's reader): whatever exists after it and did not before.
template <typename Start>
auto with_new_threads(Start&& start, std::vector<std::string>& made) {
  const auto before = own_thread_ids();
  auto result = start();
  const auto after = own_thread_ids();
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(made));
  return result;
}

double threads_cpu_seconds(const std::vector<std::string>& ids) {
  double total = 0;
  for (const auto& id : ids) total += stat_cpu_seconds("/proc/self/task/" + id + "/stat");
  return total;
}

struct Figures {
  double fps = 0;
  double p50_ms = 0;
  double p95_ms = 0;
  double serve_cpu_pct = 0;
  double view_cpu_pct = 0;
};

// Distinct frames seen and the age of each when first seen.
struct Sightings {
  std::vector<double> ages_ms;
  std::vector<std::uint16_t> counters;
  // Each distinct frame with the time it was seen and its stamp.
  std::vector<std::pair<std::uint16_t, std::uint32_t>> shown;
  std::vector<std::uint32_t> stamps;

  void add(const bench::FrameMarker& marker, std::uint32_t seen) {
    if (!counters.empty() && counters.back() == marker.counter) return;
    counters.push_back(marker.counter);
    ages_ms.push_back(bench::marker_age_ms(seen, marker.time_units));
    shown.emplace_back(marker.counter, seen);
    stamps.push_back(marker.time_units);
  }
  Figures figures(double seconds) {
    Figures out;
    if (ages_ms.empty()) return out;
    std::sort(ages_ms.begin(), ages_ms.end());
    out.fps = static_cast<double>(ages_ms.size()) / seconds;
    out.p50_ms = ages_ms[ages_ms.size() / 2];
    out.p95_ms = ages_ms[std::min(ages_ms.size() - 1, ages_ms.size() * 95 / 100)];
    return out;
  }
};

std::vector<std::uint8_t> decode_base64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '+' ? 62 : c == '/' ? 63 : -1;
  };
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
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

// The viewer's application: keeps each picture with the time it was emitted;
// the pictures are read after the run, off the measured threads.
class RecordingApp : public StreamApp {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    if (event != "screen-frame" || !recording.load()) return;
    const std::uint32_t seen = bench::marker_now();
    std::lock_guard lock(mutex);
    pictures.emplace_back(seen, std::move(payload_json));
  }
  void open_chat_on_activity() override {}
  SystemClipboard* clipboard() override { return nullptr; }
  bool with_session_channel(const std::function<void(const SendSessionMessage&)>&) override {
    return false;
  }
  void store_live_stats(const app::LiveStats&) override {}
  std::optional<std::string> update_viewer_grants(const protocol::Permissions&) override {
    return std::nullopt;
  }

  std::atomic<bool> recording{false};
  std::mutex mutex;
  std::vector<std::pair<std::uint32_t, std::string>> pictures;
};

Figures run_ours(const std::string& display, Fps fps, std::chrono::seconds run) {
  transport::testing::TcpRelayStub relay_stub;
  const std::string session = "bench-stream-0000-1111-2222";
  // Each end's link reads on a thread of its own; its time counts for that end.
  std::vector<std::string> client_link_threads, viewer_link_threads;
  auto client_end = with_new_threads(
      [&] {
        return transport::connect_tcp_relay(relay_stub.address(), session, transport::Role::Client,
                                            "t");
      },
      client_link_threads);
  auto viewer_end = with_new_threads(
      [&] {
        return transport::connect_tcp_relay(relay_stub.address(), session, transport::Role::Viewer,
                                            "t");
      },
      viewer_link_threads);
  if (!client_end || !viewer_end) throw std::runtime_error("relay join failed");
  RelayLink client_holder, viewer_holder;
  client_holder.store(std::move(*client_end));
  viewer_holder.store(std::move(*viewer_end));
  ChannelState client_state = new_client_channel(session, client_holder);
  ChannelState viewer_state = new_viewer_channel(session, generate_ephemeral_key(), viewer_holder);
  client_state.key = derive_session_key(client_state.ephemeral, viewer_state.ephemeral.public_hex(),
                                        text_bytes(session))
                         .value();
  viewer_state.key = derive_session_key(viewer_state.ephemeral, client_state.ephemeral.public_hex(),
                                        text_bytes(session))
                         .value();

  auto capture = std::make_shared<core::GuardedMutex<CaptureSettings>>();
  capture->lock().value()->fps = fps;
  auto flag = [](bool on) { return std::make_shared<std::atomic<bool>>(on); };
  SessionSwitches switches{flag(false), flag(false), flag(false),
                           flag(false), flag(false), flag(true)};
  auto stop = flag(false);
  auto viewer_app = std::make_shared<RecordingApp>();
  // TY_BENCH_STAGES=1: where each frame's time goes (see stage_probes.hpp).
  const bool probe = env("TY_BENCH_STAGES", "0") == "1";
  bench::StageLog stages;
  stages.viewer_ticks.reserve(4096);
  const std::string trace = env("TY_BENCH_TRACE", "");
  stages.tracing = probe && !trace.empty();
  if (stages.tracing) stages.events.reserve(1 << 16);

  // The capturer's worker thread copies whole screens beside the client
  // thread: made here, so that its time counts for the client's end too.
  std::unique_ptr<screen_capture::ScreenCapturer> capturer = with_new_threads(
      [&] { return screen_capture::make_screen_capturer(display); }, client_link_threads);

  std::atomic<double> client_cpu{0}, viewer_cpu{0};
  std::atomic<bool> measuring{false};
  std::jthread client_thread([&] {
    pthread_setname_np(pthread_self(), "ty-client");  // for profilers
    ClientStreamInputs inputs;
    inputs.app = std::make_shared<RecordingApp>();
    inputs.channel = std::make_shared<ChannelLinkPort>(
        open_channel_link(client_state, client_holder), no_server(), kClientDirection);
    inputs.capture = capture;
    inputs.switches = switches;
    inputs.stop = stop;
    inputs.capturer = std::move(capturer);
    if (probe) {
      inputs.channel = std::make_shared<bench::ProbedChannel>(inputs.channel, stages, 'c');
      inputs.capturer = std::make_unique<bench::ProbedCapturer>(std::move(inputs.capturer), stages);
    }
    inputs.clock = StreamClock{};
    ClientStream stream(std::move(inputs));
    double start = 0;
    while (auto sleep = stream.tick()) {
      if (measuring.load() && start == 0) start = thread_cpu_seconds();
      stream.pause(*sleep);
    }
    client_cpu = thread_cpu_seconds() - start;
  });
  std::jthread viewer_thread([&] {
    pthread_setname_np(pthread_self(), "ty-viewer");
    std::shared_ptr<StreamChannel> channel = std::make_shared<ChannelLinkPort>(
        open_channel_link(viewer_state, viewer_holder), no_server(), kViewerDirection);
    if (probe) channel = std::make_shared<bench::ProbedChannel>(channel, stages, 'v');
    ViewerStream stream({viewer_app, channel, switches, nullptr, nullptr, stop, StreamClock{}});
    double start = 0;
    for (;;) {
      if (probe) {
        std::lock_guard lock(stages.mutex);
        stages.viewer_ticks.push_back(bench::marker_now());
      }
      auto sleep = stream.tick();
      if (!sleep) break;
      if (measuring.load() && start == 0) start = thread_cpu_seconds();
      stream.pause(*sleep);
    }
    viewer_cpu = thread_cpu_seconds() - start;
  });

  std::this_thread::sleep_for(kWarmUp);
  const auto begin = Clock::now();
  const double client_link_start = threads_cpu_seconds(client_link_threads);
  const double viewer_link_start = threads_cpu_seconds(viewer_link_threads);
  measuring = true;
  viewer_app->recording = true;
  std::this_thread::sleep_for(run);
  viewer_app->recording = false;
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  const double client_link_cpu = threads_cpu_seconds(client_link_threads) - client_link_start;
  const double viewer_link_cpu = threads_cpu_seconds(viewer_link_threads) - viewer_link_start;
  stop->store(true);
  client_thread.join();
  viewer_thread.join();

  Sightings seen;
  std::vector<std::pair<std::uint32_t, std::optional<bench::FrameMarker>>> read;
  for (auto& [when, payload] : viewer_app->pictures) {
    auto json = nlohmann::json::parse(payload);
    auto picture =
        screen_capture::decode_jpeg_to_bgra(decode_base64(json["jpegBase64"].get<std::string>()));
    if (!picture) continue;
    const double scale = static_cast<double>(picture->width) / 1920.0;
    auto marker = bench::read_marker(
        [&](int x, int y) {
          const auto* p = &picture->pixels[(std::size_t(y) * picture->width + x) * 4];
          return (p[0] + 2 * p[1] + p[2]) / 4;
        },
        scale);
    if (marker) seen.add(*marker, when);
    read.emplace_back(when, marker);
  }
  if (probe) bench::print_stages(stages, seen.shown, seen.stamps);
  if (stages.tracing) bench::print_trace(stages, trace, read);
  Figures out = seen.figures(seconds);
  out.serve_cpu_pct = 100.0 * (client_cpu + client_link_cpu) / seconds;
  out.view_cpu_pct = 100.0 * (viewer_cpu + viewer_link_cpu) / seconds;
  return out;
}

Figures run_vnc(std::uint16_t port, const std::string& pid, std::chrono::seconds run) {
  bench::RfbClient client(port);
  const auto warm_until = Clock::now() + kWarmUp;
  client.run([&] { return Clock::now() < warm_until; });

  Sightings seen;
  const double server_start = process_cpu_seconds(pid);
  const double client_start = thread_cpu_seconds();
  const auto begin = Clock::now();
  const auto end = begin + run;
  client.run([&] {
    // Like ours, only what is seen inside the window counts: the update that
    // ends the run arrives after it.
    if (Clock::now() >= end) return false;
    const auto& fb = client.framebuffer();
    const std::uint32_t width = client.width();
    auto marker = bench::read_marker([&](int x, int y) {
      const auto* p = &fb[(std::size_t(y) * width + x) * 4];
      return (p[0] + 2 * p[1] + p[2]) / 4;
    });
    if (marker) seen.add(*marker, bench::marker_now());
    return true;
  });
  // The processor times run until now, past the window by that last update.
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  Figures out = seen.figures(std::chrono::duration<double>(end - begin).count());
  out.serve_cpu_pct = 100.0 * (process_cpu_seconds(pid) - server_start) / seconds;
  out.view_cpu_pct = 100.0 * (thread_cpu_seconds() - client_start) / seconds;
  return out;
}

Figures median_figures(const std::vector<Figures>& rounds) {
  const auto median = [&](double Figures::*field) {
    std::vector<double> values;
    for (const Figures& f : rounds) values.push_back(f.*field);
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  Figures out;
  out.fps = median(&Figures::fps);
  out.p50_ms = median(&Figures::p50_ms);
  out.p95_ms = median(&Figures::p95_ms);
  out.serve_cpu_pct = median(&Figures::serve_cpu_pct);
  out.view_cpu_pct = median(&Figures::view_cpu_pct);
  return out;
}

void BM_StreamAgainstVnc(benchmark::State& state) {
  const std::string display = env("TY_BENCH_DISPLAY", "");
  const auto port = static_cast<std::uint16_t>(std::stoi(env("TY_BENCH_VNC_PORT", "0")));
  const std::string pid = env("TY_BENCH_VNC_PID", "");
  const int fps_number = std::stoi(env("TY_BENCH_FPS", "30"));
  const std::chrono::seconds run{std::stoi(env("TY_BENCH_SECONDS", "10"))};
  if (display.empty() || port == 0 || pid.empty()) {
    state.SkipWithError("run through bench/stream/run_stream_bench.sh");
    return;
  }
  const Fps fps = fps_number == 60 ? Fps::f60 : fps_number == 15 ? Fps::f15 : Fps::f30;
  // Rounds of theirs then ours, each figure the median over the rounds, so
  // that a burst of load on the machine does not decide the comparison.
  const int rounds = std::max(1, std::stoi(env("TY_BENCH_ROUNDS", "1")));
  for (auto _ : state) {
    std::vector<Figures> their_rounds;
    std::vector<Figures> our_rounds;
    for (int round = 0; round < rounds; ++round) {
      // The limit, in the same run: the VNC server on the same screen.
      their_rounds.push_back(run_vnc(port, pid, run));
      our_rounds.push_back(run_ours(display, fps, run));
      const Figures& t = their_rounds.back();
      const Figures& o = our_rounds.back();
      std::printf("round %d: fps %.3f / %.3f, p95 %.1f / %.1f ms, serving CPU %.2f / %.2f %%\n",
                  round + 1, o.fps, t.fps, o.p95_ms, t.p95_ms, o.serve_cpu_pct, t.serve_cpu_pct);
    }
    const Figures theirs = median_figures(their_rounds);
    const Figures ours = median_figures(our_rounds);
    state.counters["rounds"] = rounds;
    state.counters["fps"] = ours.fps;
    state.counters["p50_ms"] = ours.p50_ms;
    state.counters["p95_ms"] = ours.p95_ms;
    state.counters["serve_cpu_pct"] = ours.serve_cpu_pct;
    state.counters["view_cpu_pct"] = ours.view_cpu_pct;
    state.counters["vnc_fps"] = theirs.fps;
    state.counters["vnc_p50_ms"] = theirs.p50_ms;
    state.counters["vnc_p95_ms"] = theirs.p95_ms;
    state.counters["vnc_serve_cpu_pct"] = theirs.serve_cpu_pct;
    state.counters["vnc_view_cpu_pct"] = theirs.view_cpu_pct;
    state.counters["fps_ratio"] = theirs.fps > 0 ? ours.fps / theirs.fps : 0;
    state.counters["p95_ratio"] = theirs.p95_ms > 0 ? ours.p95_ms / theirs.p95_ms : 0;
    state.counters["serve_cpu_ratio"] =
        theirs.serve_cpu_pct > 0 ? ours.serve_cpu_pct / theirs.serve_cpu_pct : 0;
  }
  state.SetLabel(env("TY_BENCH_WORKLOAD", "?") + " f" + std::to_string(fps_number));
}
BENCHMARK(BM_StreamAgainstVnc)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
