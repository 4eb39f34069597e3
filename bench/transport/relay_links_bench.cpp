// Sealed-message-sized frames over each link kind on loopback: throughput in
// one direction (MB/s) and the round trip of a small message (p50, p99), with
// a plain TCP transfer of the same records as the limit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "relay_test_support.hpp"
#include "tcp_relay_stub.hpp"
#include "ty/networking/tls_config.hpp"
#include "ty/transport/carrier.hpp"
#include "ty/transport/rendezvous.hpp"
#include "ty/transport/tcp_link.hpp"
#include "ty/transport/ws_link.hpp"
#include "ty/testing/tls_test_ca.hpp"
#include "ws_relay_stub.hpp"

namespace {

using namespace ty::transport;
using Clock = std::chrono::steady_clock;

// Both ends of a pair are opened with this same id.
constexpr std::string_view kSession = "bench-0000-1111-2222-333344445555";
// A sealed message of the largest plaintext: 350000 bytes plus nonce and tag.
constexpr std::size_t kLargestSealed = 350028;

// The values double as the benchmark argument "link": both benchmarks cast range(0) straight to
// Kind. Changing the order here changes what 0 to 3 select, and a new kind also needs the loop in
// kinds_and_sizes and the DenseRange below extended.
enum class Kind { PlainTcp, Direct, TcpRelay, WsRelay };

// Two connected ends of one link kind, with whatever keeps them running.
struct LinkPair {
  // Members are destroyed in reverse order, so the link ends go first, then the relay they talk
  // through, and the certificate authority last. Keep that order when adding a member.
  std::unique_ptr<ty::testing::TestCertificateAuthority> ca;
  std::unique_ptr<testing::TcpRelayStub> tcp_relay;
  std::unique_ptr<testing::WsRelayStub> ws_relay;
  std::unique_ptr<Transport> a;
  std::unique_ptr<Transport> b;
  // Set for PlainTcp alone, where a and b stay null; the other kinds leave these two unset.
  // Callers must therefore branch on the kind before they touch either pair.
  Socket plain_a;
  Socket plain_b;
};

LinkPair make_pair(Kind kind) {
  LinkPair pair;
  switch (kind) {
    case Kind::PlainTcp: {
      auto [a, b] = testing::tcp_pair();
      pair.plain_a = std::move(a);
      pair.plain_b = std::move(b);
      break;
    }
    case Kind::Direct: {
      auto [a, b] = testing::tcp_pair();
      // The two hellos run at the same time, this one on its own thread, so neither end has to
      // finish before the other starts. The lambda is mutable because it moves the socket out of
      // its capture.
      auto other = std::async(std::launch::async, [b = std::move(b)]() mutable {
        return p2p_hello(std::move(b), 2, kSession);
      });
      pair.a = std::move(*p2p_hello(std::move(a), 1, kSession));
      pair.b = std::move(*other.get());
      break;
    }
    case Kind::TcpRelay:
      pair.tcp_relay = std::make_unique<testing::TcpRelayStub>();
      pair.a =
          std::move(*connect_tcp_relay(pair.tcp_relay->address(), kSession, Role::Client, "t"));
      pair.b =
          std::move(*connect_tcp_relay(pair.tcp_relay->address(), kSession, Role::Viewer, "t"));
      break;
    case Kind::WsRelay: {
      pair.ca = std::make_unique<ty::testing::TestCertificateAuthority>();
      auto credentials = pair.ca->issue_server_certificate();
      pair.ws_relay = std::make_unique<testing::WsRelayStub>(&credentials);
      // One configuration, naming the authority that issued the relay's certificate, serves both
      // ends.
      auto tls = std::make_shared<ty::networking::TlsConfig>(ty::networking::LocalCaFile{
          pair.ca->certificate_path(), pair.ca->certificate_pem(), false});
      pair.a = std::move(*connect_ws_relay(pair.ws_relay->url(), kSession, Role::Client, "t", tls));
      pair.b = std::move(*connect_ws_relay(pair.ws_relay->url(), kSession, Role::Viewer, "t", tls));
      break;
    }
  }
  return pair;
}

// Polls until a message is there. try_recv answers on two levels: an outer failure means the link
// is broken and ends the program, while an empty inner value means nothing has arrived yet.
ReceivedData take_one(Transport& link) {
  for (;;) {
    auto item = link.try_recv();
    if (!item) std::abort();
    if (*item) return std::move(**item);
    std::this_thread::yield();
  }
}

void send_plain(const Socket& socket, std::uint64_t seq, const std::vector<std::uint8_t>& payload) {
  // The same bytes as a data frame in a carrier record.
  if (!write_frame(socket, *encode_relay_data(Role::Client, seq, payload))) std::abort();
}

void take_plain(const Socket& socket) {
  if (!read_frame(socket)) std::abort();
}

void BM_Throughput(benchmark::State& state) {
  const auto kind = static_cast<Kind>(state.range(0));
  const auto size = static_cast<std::size_t>(state.range(1));
  LinkPair pair = make_pair(kind);
  const std::vector<std::uint8_t> payload(size, 0x5a);
  constexpr int kBatch = 64;
  for (auto _ : state) {
    // Receiving runs beside sending because a batch can outgrow what the sockets buffer: 64
    // messages of 350028 bytes are about 22.4 MB, and a sender with no reader could block for
    // good.
    auto receiver = std::async(std::launch::async, [&] {
      for (int i = 0; i < kBatch; ++i) {
        if (kind == Kind::PlainTcp) {
          take_plain(pair.plain_b);
        } else {
          take_one(*pair.b);
        }
      }
    });
    for (int i = 0; i < kBatch; ++i) {
      if (kind == Kind::PlainTcp) {
        send_plain(pair.plain_a, i, payload);
      } else if (!pair.a->send(i, payload)) {
        std::abort();
      }
    }
    // Waits for the last message, so the iteration's time covers delivery and nothing is left over
    // for the next batch.
    receiver.get();
  }
  // Counts payload bytes alone, without framing: at size 1024 an iteration adds 64 * 1024 = 65536.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch *
                          static_cast<std::int64_t>(size));
}

void BM_RoundTrip(benchmark::State& state) {
  const auto kind = static_cast<Kind>(state.range(0));
  LinkPair pair = make_pair(kind);
  const std::vector<std::uint8_t> payload(256, 1);
  std::atomic<bool> stop{false};
  // The far end answers every message with the same bytes.
  std::thread echo([&] {
    // The flag is seen only between messages. The link branch polls and soon gets back here, but
    // the plain branch can sit blocked in read_frame.
    while (!stop) {
      if (kind == Kind::PlainTcp) {
        auto record = read_frame(pair.plain_b);
        if (!record) return;
        if (!write_frame(pair.plain_b, *record)) return;
      } else {
        auto item = pair.b->try_recv();
        if (!item) return;
        if (!*item) {
          std::this_thread::yield();
          continue;
        }
        (void)pair.b->send((*item)->seq, (*item)->payload);
      }
    }
  });
  std::vector<double> micros;
  std::uint64_t seq = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (kind == Kind::PlainTcp) {
      send_plain(pair.plain_a, seq++, payload);
      take_plain(pair.plain_a);
    } else {
      if (!pair.a->send(seq++, payload)) std::abort();
      // With one message in flight at a time, the next one to arrive is the answer to the one just
      // sent.
      take_one(*pair.a);
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  stop = true;
  if (kind == Kind::PlainTcp) {
    // Ends the echo thread's blocking read, which would otherwise keep the join below waiting. The
    // join must come before pair and stop go out of scope, since the thread uses both by
    // reference.
    shutdown_both(pair.plain_a);
  } else {
    pair.a.reset();
  }
  echo.join();
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    // Indexes into the sorted times: 200 samples give p50 at index 100 and p99 at 198, and a
    // single sample gives index 0 for both. With no samples the counters are left out.
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
}

void kinds_and_sizes(benchmark::internal::Benchmark* bench) {
  bench->ArgNames({"link", "bytes"});
  for (int kind = 0; kind < 4; ++kind)
    for (std::int64_t size :
         {std::int64_t{1024}, std::int64_t{65536}, static_cast<std::int64_t>(kLargestSealed)})
      bench->Args({kind, size});
}

}  // namespace

// link: 0 plain TCP (the limit), 1 direct, 2 TCP relay, 3 WebSocket relay (wss).
BENCHMARK(BM_Throughput)->Apply(kinds_and_sizes)->UseRealTime()->Unit(benchmark::kMillisecond);
// Real time is used because the echo runs on another thread, whose work the main thread's CPU time
// would miss.
BENCHMARK(BM_RoundTrip)
    ->ArgName("link")
    ->DenseRange(0, 3)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
