// Throughput of one 256 MB file between two transfer stores, each driven by a
// thread that ticks like a stream thread (pump, then handle what arrived, then
// sleep to the next tick), over an in-process channel.
//
// Limits measured in the same run:
//   - the pacing ceiling: 4 chunks of 200,000 bytes per tick at the tick rate;
//   - the CPU cost of the same bytes read, hashed with SHA-256 and written with
//     no protocol at all (pread, EVP digest, pwrite in 200,000-byte steps).
// Goals: throughput >= 0.9 x the ceiling; protocol CPU per byte (both ends
// together) <= 2 x the bare read + SHA-256 + write.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ty/desktop/files/transfer_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ty::desktop::files;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kFileSize = 256ull * 1024 * 1024;

double cpu_seconds_of(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
double process_cpu_seconds() {
  return cpu_seconds_of(CLOCK_PROCESS_CPUTIME_ID);
}
double thread_cpu_seconds() {
  return cpu_seconds_of(CLOCK_THREAD_CPUTIME_ID);
}

// A private folder under the temp folder, removed afterwards.
struct ScratchDir {
  fs::path path;
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "ty-files-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

void write_source(const fs::path& file) {
  std::mt19937_64 random(42);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  std::FILE* out = std::fopen(file.c_str(), "wb");
  for (std::uint64_t written = 0; written < kFileSize; written += block.size() * 8) {
    for (auto& word : block) word = random();
    std::fwrite(block.data(), 8, block.size(), out);
  }
  std::fclose(out);
}

// One direction of the in-process channel.
class QueueChannel final : public FileChannel {
 public:
  bool send_message(std::span<const std::uint8_t> message) override {
    Bytes copy(message.begin(), message.end());
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(copy));
    return true;
  }
  bool send_owned_message(Bytes&& message) override {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(message));
    return true;
  }
  std::string session_id() const override { return "bench"; }
  std::deque<Bytes> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(queue_, {});
  }

 private:
  std::mutex mutex_;
  std::deque<Bytes> queue_;
};

struct Side {
  FileTransfers& store;
  QueueChannel& out;  // what this side sends
  QueueChannel& in;   // what the other side sends
  // The client's stream thread handles what arrived before it pumps, the
  // viewer's pumps first.
  bool drain_first;
  std::atomic<bool> completed{false};
  double cpu_seconds = 0;  // of the thread that ticks this side

  void note(const FileEffects& effects, const std::string& id) {
    for (const auto& view : effects.views)
      if (view.transfer_id == id && view.status == "completed") completed = true;
  }
  void drain(const std::string& id) {
    for (const Bytes& message : in.take()) note(store.dispatch_file_frame(message, true, out), id);
  }
  void tick(const std::string& id) {
    if (drain_first) drain(id);
    note(store.tick(out, true), id);
    if (!drain_first) drain(id);
  }
};

struct TransferRun {
  double seconds = 0;
  double cpu_seconds = 0;
  double sender_cpu_seconds = 0;
  double receiver_cpu_seconds = 0;
};

// `upload`: the viewer pushes the file into a client folder; otherwise the
// viewer downloads it from the client.
TransferRun run_transfer(const fs::path& source, const fs::path& inbox,
                         std::chrono::milliseconds tick, bool upload) {
  const auto clock = [] { return MonotonicClock::now(); };
  FileTransfers client(FileStoreOptions{inbox / "client-base", true, {}, {}}, clock, {});
  FileTransfers viewer(FileStoreOptions{inbox / "viewer-base", false, {}, {}}, clock, {});
  QueueChannel to_viewer;
  QueueChannel to_client;
  Side client_side{client, to_viewer, to_client, true};
  Side viewer_side{viewer, to_client, to_viewer, false};

  std::string id = new_transfer_id();
  if (upload) {
    auto pending = viewer.prepare_file_send(id, source, false);
    if (!pending) throw std::runtime_error("prepare failed");
    to_client.send_message(*encode_offer(id, pending->name, pending->size, inbox.string()));
  } else {
    auto pull = viewer.request_pull(source.string(), inbox);
    if (!pull) throw std::runtime_error("pull failed");
    id = pull->view.transfer_id;
    to_client.send_message(pull->frame);
  }

  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = process_cpu_seconds();
  // The two threads tick at the same rate, half a tick apart.
  auto loop = [tick, &id, start](Side& side, Side& other, std::chrono::nanoseconds phase) {
    auto next = start + phase;
    std::this_thread::sleep_until(next);
    const double cpu_start = thread_cpu_seconds();
    while (!(side.completed && other.completed)) {
      side.tick(id);
      next += tick;
      std::this_thread::sleep_until(next);
    }
    side.cpu_seconds = thread_cpu_seconds() - cpu_start;
  };
  {
    std::jthread client_thread(loop, std::ref(client_side), std::ref(viewer_side),
                               std::chrono::nanoseconds(0));
    std::jthread viewer_thread(loop, std::ref(viewer_side), std::ref(client_side),
                               std::chrono::duration_cast<std::chrono::nanoseconds>(tick) / 2);
  }
  TransferRun run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.cpu_seconds = process_cpu_seconds() - cpu_start;
  // Upload: the viewer sends; download: the client serves the file.
  run.sender_cpu_seconds = upload ? viewer_side.cpu_seconds : client_side.cpu_seconds;
  run.receiver_cpu_seconds = upload ? client_side.cpu_seconds : viewer_side.cpu_seconds;
  return run;
}

// The same bytes read, hashed and written with nothing else: the floor of what
// moving a file with a digest can cost.
double bare_hash_and_copy_cpu(const fs::path& source, const fs::path& target) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr);
  std::vector<std::uint8_t> buffer(200'000);
  const double cpu_start = process_cpu_seconds();
  for (std::uint64_t offset = 0; offset < kFileSize;) {
    const ssize_t got = ::pread(in, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (got <= 0) break;
    EVP_DigestUpdate(digest.get(), buffer.data(), static_cast<std::size_t>(got));
    if (::pwrite(out, buffer.data(), static_cast<std::size_t>(got), static_cast<off_t>(offset)) !=
        got)
      break;
    offset += static_cast<std::uint64_t>(got);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(digest.get(), md, &length);
  const double cpu = process_cpu_seconds() - cpu_start;
  benchmark::DoNotOptimize(md);
  ::close(in);
  ::close(out);
  return cpu;
}

void BM_TransferOf256MbWithTickPacing(benchmark::State& state) {
  const std::chrono::milliseconds tick(state.range(0));
  const bool upload = state.range(1) != 0;
  ScratchDir scratch;
  const fs::path source = scratch.path / "source.bin";
  const fs::path inbox = scratch.path / "inbox";
  fs::create_directories(inbox);
  write_source(source);

  TransferRun run;
  double bare_cpu = 0;
  for (auto _ : state) {
    // The bare pass is short and the machine shared: take the median of three,
    // one before the transfer and two after.
    std::vector<double> bare = {bare_hash_and_copy_cpu(source, scratch.path / "bare-copy.bin")};
    run = run_transfer(source, inbox, tick, upload);
    bare.push_back(bare_hash_and_copy_cpu(source, scratch.path / "bare-copy.bin"));
    bare.push_back(bare_hash_and_copy_cpu(source, scratch.path / "bare-copy.bin"));
    std::sort(bare.begin(), bare.end());
    bare_cpu = bare[1];
    state.SetIterationTime(run.seconds);
  }
  const double bytes = static_cast<double>(kFileSize);
  const double throughput = bytes / run.seconds / 1e6;
  const double ceiling = 4.0 * 200'000 / (static_cast<double>(tick.count()) / 1000.0) / 1e6;
  const double protocol_ns_per_byte = run.cpu_seconds * 1e9 / bytes;
  const double bare_ns_per_byte = bare_cpu * 1e9 / bytes;
  state.counters["MB_per_s"] = throughput;
  state.counters["ceiling_MB_per_s"] = ceiling;
  state.counters["x_ceiling"] = throughput / ceiling;
  state.counters["cpu_ns_per_B"] = protocol_ns_per_byte;
  state.counters["bare_ns_per_B"] = bare_ns_per_byte;
  state.counters["x_bare_cpu"] = protocol_ns_per_byte / bare_ns_per_byte;
  state.counters["sender_ns_per_B"] = run.sender_cpu_seconds * 1e9 / bytes;
  state.counters["receiver_ns_per_B"] = run.receiver_cpu_seconds * 1e9 / bytes;
  std::printf(
      "%s, tick %lld ms: %.1f MB/s vs ceiling %.1f MB/s (%.3f x, goal >= 0.9); CPU %.3f ns/B vs "
      "bare SHA-256 + copy "
      "%.3f ns/B (%.2f x, goal <= 2); sender %.3f ns/B, receiver %.3f ns/B\n",
      upload ? "upload" : "download", static_cast<long long>(tick.count()), throughput, ceiling,
      throughput / ceiling, protocol_ns_per_byte, bare_ns_per_byte,
      protocol_ns_per_byte / bare_ns_per_byte, run.sender_cpu_seconds * 1e9 / bytes,
      run.receiver_cpu_seconds * 1e9 / bytes);
}

// Ticks of 10 ms (the viewer's busy rate) and 33 ms (the client at 30 frames
// per second); upload (1) and download (0).
BENCHMARK(BM_TransferOf256MbWithTickPacing)
    ->ArgNames({"tick_ms", "upload"})
    ->Args({10, 1})
    ->Args({10, 0})
    ->Args({33, 1})
    ->Args({33, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
