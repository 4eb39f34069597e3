// The relays of the real tessary-server beside a plain TCP forwarder process between
// the same two ends, in one run:
//  - throughput of 64 KiB data frames from one end to the other, through the TCP
//    relay and through the WebSocket relay (the forwarder carries the same records;
//    for the WebSocket relay also a TLS forwarder, to show what TLS costs by itself);
//  - the round trip of a 100-byte frame (there and echoed back), its p99.
// Each end is one blocking socket with its frames encoded before the clock starts;
// the CPU time of the ends is printed beside the relay's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "support/bench_setup.hpp"
#include "support/server_process.hpp"
#include "support/wire_clients.hpp"
#include "ty/protocol/relay_frames.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using ty::protocol::Role;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kFrameBytes = 64 * 1024;
constexpr int kFramesPerRound = 4000;  // 256 MiB
constexpr int kRounds = 5;
constexpr int kRoundTrips = 4000;

// One end of a link: sends and receives whole frames.
class End {
 public:
  virtual ~End() = default;
  virtual void send(const Bytes& frame) = 0;
  virtual void receive(Bytes& frame) = 0;
};

// Carrier records on a plain socket: the TCP relay and the forwarder.
class RecordEnd final : public End {
 public:
  explicit RecordEnd(std::uint16_t port) : socket_(port) {}
  void send(const Bytes& frame) override { socket_.write_all(ty::bench::carrier(frame)); }
  // Sends a record made beforehand.
  void send_record(const Bytes& record) { socket_.write_all(record); }
  void receive(Bytes& frame) override { ty::bench::read_carrier(socket_, frame); }

 private:
  ty::bench::PlainSocket socket_;
};

// Carrier records over TLS: the ends of the TLS forwarder.
class TlsRecordEnd final : public End {
 public:
  TlsRecordEnd(std::uint16_t port, const std::filesystem::path& ca) : tls_(port, ca) {}
  void send(const Bytes& frame) override {
    const auto length = static_cast<std::uint32_t>(frame.size());
    record_.assign({static_cast<std::uint8_t>(length >> 24),
                    static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 8),
                    static_cast<std::uint8_t>(length)});
    record_.insert(record_.end(), frame.begin(), frame.end());
    tls_.write_all(record_);
  }
  void receive(Bytes& frame) override {
    std::uint8_t head[4];
    tls_.read_exact(head);
    frame.resize((std::size_t{head[0]} << 24) | (std::size_t{head[1]} << 16) |
                 (std::size_t{head[2]} << 8) | std::size_t{head[3]});
    tls_.read_exact(frame);
  }

 private:
  ty::bench::TlsSocket tls_;
  Bytes record_;  // the record being sent, its buffer kept for the next
};

class WsEnd final : public End {
 public:
  WsEnd(std::uint16_t port, const std::filesystem::path& ca) : ws_(port, ca, "/v1/relay") {}
  void send(const Bytes& frame) override { ws_.send(frame); }
  void receive(Bytes& frame) override { ws_.receive(frame); }

 private:
  ty::bench::WsClient ws_;
};

Bytes data_frame(Role from, std::size_t payload_bytes) {
  return *ty::protocol::encode_relay_data(from, 1, Bytes(payload_bytes, 0x5a));
}

// Joins both ends to the session and waits for their acknowledgements.
void join(End& client, End& viewer, const ty::bench::SeededSession& session) {
  Bytes ack;
  client.send(
      *ty::protocol::encode_relay_join(Role::Client, session.session_id, session.client_ticket));
  viewer.send(
      *ty::protocol::encode_relay_join(Role::Viewer, session.session_id, session.viewer_ticket));
  for (End* end : {&client, &viewer}) {
    end->receive(ack);
    if (ack.size() != 5 || ack[4] != 0) throw std::runtime_error("relay join refused");
  }
}

struct Pair {
  std::unique_ptr<End> a;
  std::unique_ptr<End> b;
};

// MB/s from a to b: the sender writes kFramesPerRound frames while the receiver reads them.
double throughput(Pair& pair, const Bytes& frame) {
  const auto start = Clock::now();
  std::thread receiver([&] {
    Bytes got;
    for (int i = 0; i < kFramesPerRound; ++i) pair.b->receive(got);
  });
  auto* records = dynamic_cast<RecordEnd*>(pair.a.get());
  const Bytes record = ty::bench::carrier(frame);
  for (int i = 0; i < kFramesPerRound; ++i) {
    if (records) {
      records->send_record(record);
    } else {
      pair.a->send(frame);
    }
  }
  receiver.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(kFramesPerRound) * static_cast<double>(frame.size()) / seconds / 1e6;
}

// Round trips of a small frame, b echoing each back; the p99 in microseconds.
double round_trip_p99(Pair& pair, const Bytes& there, const Bytes& back) {
  std::thread echo([&] {
    Bytes got;
    for (int i = 0; i < kRoundTrips; ++i) {
      pair.b->receive(got);
      pair.b->send(back);
    }
  });
  std::vector<double> micros;
  micros.reserve(kRoundTrips);
  Bytes got;
  for (int i = 0; i < kRoundTrips; ++i) {
    const auto start = Clock::now();
    pair.a->send(there);
    pair.a->receive(got);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  echo.join();
  std::sort(micros.begin(), micros.end());
  return micros[micros.size() * 99 / 100];
}

enum class Carrier { Tcp, WebSocket };

// The server with its sessions, the forwarder, and fresh pairs of ends on demand.
struct Rig {
  ty::bench::BenchFolder folder;
  std::vector<ty::bench::SeededSession> sessions = ty::bench::seed_relay_sessions(folder.db(), 32);
  std::unique_ptr<ty::bench::ServerProcess> started = ty::bench::start_server(folder, {});
  ty::bench::ServerProcess& server = *started;
  ty::bench::ForwarderProcess forwarder;
  ty::bench::ForwarderProcess tls_forwarder{folder.server_credentials.certificate_path,
                                            folder.server_credentials.private_key_path};
  std::size_t next_session = 0;

  Pair relay(Carrier carrier) {
    Pair pair;
    if (carrier == Carrier::Tcp) {
      pair.a = std::make_unique<RecordEnd>(server.tcp_relay_port());
      pair.b = std::make_unique<RecordEnd>(server.tcp_relay_port());
    } else {
      pair.a = std::make_unique<WsEnd>(server.https_port(), folder.ca.certificate_path());
      pair.b = std::make_unique<WsEnd>(server.https_port(), folder.ca.certificate_path());
    }
    join(*pair.a, *pair.b, sessions.at(next_session++ % sessions.size()));
    return pair;
  }

  Pair forwarded() {
    Pair pair;
    pair.a = std::make_unique<RecordEnd>(forwarder.port());
    pair.b = std::make_unique<RecordEnd>(forwarder.port());
    return pair;
  }

  Pair tls_forwarded() {
    Pair pair;
    pair.a = std::make_unique<TlsRecordEnd>(tls_forwarder.port(), folder.ca.certificate_path());
    pair.b = std::make_unique<TlsRecordEnd>(tls_forwarder.port(), folder.ca.certificate_path());
    return pair;
  }
};

Rig& rig() {
  static Rig instance;
  return instance;
}

void relay_throughput(benchmark::State& state, Carrier carrier, double goal) {
  const Bytes frame = data_frame(Role::Client, kFrameBytes);
  std::vector<double> relayed, forwarded, tls_forwarded, relay_cpu, relay_allocations;
  const std::uint64_t allocations_before = ty::bench::allocations();
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      {
        Pair pair = rig().forwarded();
        forwarded.push_back(throughput(pair, frame));
      }
      if (carrier == Carrier::WebSocket) {
        Pair pair = rig().tls_forwarded();
        tls_forwarded.push_back(throughput(pair, frame));
      }
      Pair pair = rig().relay(carrier);
      const double cpu = rig().server.cpu_seconds();
      const std::uint64_t allocations = rig().server.allocations();
      const double mbps = throughput(pair, frame);
      relayed.push_back(mbps);
      relay_allocations.push_back(static_cast<double>(rig().server.allocations() - allocations) /
                                  kFramesPerRound);
      // Server CPU seconds per GB carried.
      relay_cpu.push_back((rig().server.cpu_seconds() - cpu) /
                          (kFramesPerRound * static_cast<double>(frame.size()) / 1e9));
    }
  }
  const double now = ty::bench::median(relayed);
  const double limit = ty::bench::median(forwarded);
  ty::bench::report_row(state, now, limit, now / limit, goal);
  state.counters["relay_cpu_s_per_GB"] = ty::bench::median(relay_cpu);
  if (!tls_forwarded.empty()) {
    // How much of the gap TLS on both legs makes by itself: a forwarder that only
    // decrypts and encrypts again, with the same ends.
    const double tls = ty::bench::median(tls_forwarded);
    state.counters["tls_forwarder_MBps"] = tls;
    state.counters["share_of_tls_forwarder"] = now / tls;
  }
  state.counters["server_allocs_per_frame"] = ty::bench::median(relay_allocations);
  state.counters["generator_allocs_per_frame"] =
      static_cast<double>(ty::bench::allocations() - allocations_before) /
      (2.0 * kRounds * kFramesPerRound);
}

void BM_TcpRelayThroughput(benchmark::State& state) {
  relay_throughput(state, Carrier::Tcp, 0.7);
}
void BM_WsRelayThroughput(benchmark::State& state) {
  relay_throughput(state, Carrier::WebSocket, 0.5);
}

void relay_round_trip(benchmark::State& state, Carrier carrier) {
  const Bytes there = data_frame(Role::Client, 100);
  const Bytes back = data_frame(Role::Viewer, 100);
  std::vector<double> relayed, forwarded;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      {
        Pair pair = rig().forwarded();
        forwarded.push_back(round_trip_p99(pair, there, back));
      }
      Pair pair = rig().relay(carrier);
      relayed.push_back(round_trip_p99(pair, there, back));
    }
  }
  const double now = ty::bench::median(relayed);
  const double limit = ty::bench::median(forwarded);
  // The goal is a ceiling here: the relay's p99 at most 1.5 times the forwarder's.
  ty::bench::report_row(state, now, limit, now / limit, 1.5);
}

void BM_TcpRelayRoundTripP99(benchmark::State& state) {
  relay_round_trip(state, Carrier::Tcp);
}
void BM_WsRelayRoundTripP99(benchmark::State& state) {
  relay_round_trip(state, Carrier::WebSocket);
}

// Throughput figures in MB/s, round trips in microseconds.
BENCHMARK(BM_TcpRelayThroughput)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_WsRelayThroughput)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_TcpRelayRoundTripP99)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_WsRelayRoundTripP99)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
