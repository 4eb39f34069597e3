// The relays of the real tessary-server beside a plain TCP forwarder process between
// the same two ends, in one run:
//  - throughput of 64 KiB data frames from one end to the other, through the TCP
//    relay and through the WebSocket relay (the forwarder carries the same records;
//    for the WebSocket relay also a TLS forwarder, to show what TLS costs by itself);
//  - the round trip of a 100-byte frame (there and echoed back), its p99, through the
//    relay and through the forwarder turn about, a hundred at a time.
// Each end is one blocking socket with its frames encoded before the clock starts;
// the CPU time of the ends is printed beside the relay's. In a throughput round the TLS
// ends only send and receive while the clock runs, like the forwarder's plain ends: the
// sender seals its records before the clock starts, the receiver keeps them sealed
// until it stops, then opens and checks every frame.
#include <benchmark/benchmark.h>

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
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

// The sends of a throughput round as they leave the socket: each send's bytes in turn,
// or (no ends) the same bytes every time.
struct Sends {
  std::span<const std::uint8_t> bytes;
  std::vector<std::size_t> ends;  // where each send's bytes end
  std::span<const std::uint8_t> send(std::size_t i) const {
    if (ends.empty()) return bytes;
    const std::size_t start = i == 0 ? 0 : ends[i - 1];
    return bytes.subspan(start, ends[i] - start);
  }
};

// One end of a link: sends and receives whole frames.
class End {
 public:
  virtual ~End() = default;
  // The frame as this end puts it on the wire, made before the clock starts.
  virtual Bytes prepare(const Bytes& frame) const = 0;
  virtual void send_prepared(const Bytes& wire) = 0;
  virtual void receive(Bytes& frame) = 0;
  void send(const Bytes& frame) { send_prepared(prepare(frame)); }

  // A throughput round, sending side: `count` sends of `wire` (from prepare) as they
  // will leave the socket, made before the clock starts. A TLS end seals them into
  // `room` with the record numbers they will carry, and must then send them all, in
  // order, before anything else.
  virtual Sends seal_ahead(const Bytes& wire, int /*count*/, std::span<std::uint8_t> /*room*/) {
    return {wire, {}};
  }
  virtual void send_sealed(std::span<const std::uint8_t> bytes) = 0;
  // Receiving side, while the clock runs: `count` copies of `frame`. A TLS end keeps
  // the records sealed in `room`...
  virtual void take_round(int count, const Bytes& frame, std::span<std::uint8_t> /*room*/) {
    Bytes got;
    for (int i = 0; i < count; ++i) {
      receive(got);
      if (got.size() != frame.size()) throw std::runtime_error("a frame of the wrong size");
    }
  }
  // ...and opens them here, after the clock has stopped, checking every frame.
  virtual void check_round(int /*count*/, const Bytes& /*frame*/) {}
};

// Carrier records on a plain socket: the TCP relay and the forwarder.
class RecordEnd final : public End {
 public:
  explicit RecordEnd(std::uint16_t port) : socket_(port) {}
  Bytes prepare(const Bytes& frame) const override { return ty::bench::carrier(frame); }
  void send_prepared(const Bytes& record) override { socket_.write_all(record); }
  void receive(Bytes& frame) override { ty::bench::read_carrier(socket_, frame); }
  void send_sealed(std::span<const std::uint8_t> bytes) override { socket_.write_all(bytes); }

 private:
  ty::bench::PlainSocket socket_;
};

// A blocking TLS client that moves bytes the way the relay and the TLS forwarder do:
// each receive takes what the socket holds (read-ahead into a large buffer) and the
// records of one write leave in one send (a write buffer in front of the socket).
class LeanTls {
 public:
  LeanTls(std::uint16_t port, const std::filesystem::path& ca) : socket_(port) {
    context_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(context_, ca.c_str(), nullptr) != 1) {
      throw std::runtime_error("CA file " + ca.string());
    }
    SSL_CTX_set_read_ahead(context_, 1);
    SSL_CTX_set_default_read_buffer_len(context_, kBuffer);
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, socket_.fd());
    BIO* buffered = BIO_new(BIO_f_buffer());
    BIO_set_write_buffer_size(buffered, kBuffer);
    BIO* socket = SSL_get_wbio(ssl_);
    BIO_up_ref(socket);
    SSL_set0_wbio(ssl_, BIO_push(buffered, socket));
    SSL_set_tlsext_host_name(ssl_, "localhost");
    SSL_set1_host(ssl_, "localhost");
    if (SSL_connect(ssl_) != 1) throw std::runtime_error("TLS handshake failed");
  }
  ~LeanTls() {
    if (socket_side_) close_sealed();
    SSL_free(ssl_);
    SSL_CTX_free(context_);
  }
  LeanTls(const LeanTls&) = delete;
  LeanTls& operator=(const LeanTls&) = delete;

  void write_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const int sent = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
      if (sent <= 0) throw std::runtime_error("TLS write failed");
      bytes = bytes.subspan(static_cast<std::size_t>(sent));
    }
    if (BIO_flush(SSL_get_wbio(ssl_)) <= 0) throw std::runtime_error("TLS send failed");
  }
  // The records of `count` writes of `bytes`, sealed into `room` instead of sent;
  // send_sealed must then put them all on the socket, in order, before the next write.
  Sends seal_ahead(std::span<const std::uint8_t> bytes, int count, std::span<std::uint8_t> room) {
    BIO* socket_side = SSL_get_wbio(ssl_);
    BIO_up_ref(socket_side);
    BIO* memory = BIO_new(BIO_s_mem());
    SSL_set0_wbio(ssl_, memory);
    Sends sends;
    std::size_t used = 0;
    for (int i = 0; i < count; ++i) {
      if (SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) !=
          static_cast<int>(bytes.size())) {
        throw std::runtime_error("TLS seal failed");
      }
      char* sealed = nullptr;
      const auto size = static_cast<std::size_t>(BIO_get_mem_data(memory, &sealed));
      if (used + size > room.size()) throw std::runtime_error("sealed records outgrow their room");
      std::memcpy(room.data() + used, sealed, size);
      used += size;
      sends.ends.push_back(used);
      (void)BIO_reset(memory);
    }
    SSL_set0_wbio(ssl_, socket_side);  // takes the reference back, frees the memory BIO
    sends.bytes = room.first(used);
    return sends;
  }
  void send_sealed(std::span<const std::uint8_t> bytes) { socket_.write_all(bytes); }

  // Receives TLS 1.3 records into `room`, without opening them, until they hold
  // `plaintext` bytes (each application-data record holds its length less the tag and
  // the content type); returns the records. open_sealed then hands them to OpenSSL.
  std::span<const std::uint8_t> collect_sealed(std::size_t plaintext,
                                               std::span<std::uint8_t> room) {
    if (SSL_version(ssl_) != TLS1_3_VERSION || SSL_has_pending(ssl_)) {
      throw std::runtime_error("sealed records are collected on an idle TLS 1.3 connection");
    }
    constexpr std::size_t kHead = 5, kSealing = 16 + 1;
    std::size_t received = 0, parsed = 0, held = 0;
    while (held < plaintext || parsed != received) {
      if (received == room.size()) throw std::runtime_error("sealed records outgrow their room");
      const ssize_t got = ::recv(socket_.fd(), room.data() + received, room.size() - received, 0);
      if (got <= 0) throw std::runtime_error("TLS connection closed");
      received += static_cast<std::size_t>(got);
      while (received - parsed >= kHead) {
        const std::uint8_t* head = room.data() + parsed;
        const std::size_t length = (std::size_t{head[3]} << 8) | head[4];
        if (head[0] != 23 || length < kSealing)
          throw std::runtime_error("not an application record");
        if (received - parsed < kHead + length) break;
        held += length - kSealing;
        parsed += kHead + length;
      }
    }
    return room.first(received);
  }
  // The reads that follow open `records` (from collect_sealed) instead of the socket's.
  void open_sealed(std::span<const std::uint8_t> records) {
    socket_side_ = SSL_get_rbio(ssl_);
    BIO_up_ref(socket_side_);
    SSL_set0_rbio(ssl_, BIO_new_mem_buf(records.data(), static_cast<int>(records.size())));
  }
  // Reads come from the socket again.
  void close_sealed() {
    SSL_set0_rbio(ssl_, std::exchange(socket_side_, nullptr));  // frees the memory BIO
  }

  void read_exact(std::span<std::uint8_t> into) {
    while (!into.empty()) {
      const int got = SSL_read(ssl_, into.data(), static_cast<int>(into.size()));
      if (got <= 0) throw std::runtime_error("TLS connection closed");
      into = into.subspan(static_cast<std::size_t>(got));
    }
  }

 private:
  static constexpr long kBuffer = 320 * 1024;
  ty::bench::PlainSocket socket_;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* socket_side_ = nullptr;  // while sealed records are being opened
};

// An end over LeanTls. In a throughput round it sends records sealed ahead, and keeps
// what it receives sealed until check_round opens it with `receive` and checks every
// frame against the one sent.
class TlsEnd : public End {
 public:
  TlsEnd(std::uint16_t port, const std::filesystem::path& ca) : tls_(port, ca) {}
  void send_prepared(const Bytes& wire) override { tls_.write_all(wire); }
  Sends seal_ahead(const Bytes& wire, int count, std::span<std::uint8_t> room) override {
    return tls_.seal_ahead(wire, count, room);
  }
  void send_sealed(std::span<const std::uint8_t> bytes) override { tls_.send_sealed(bytes); }
  void take_round(int count, const Bytes& frame, std::span<std::uint8_t> room) override {
    collected_ = tls_.collect_sealed(static_cast<std::size_t>(count) * arriving_bytes(frame), room);
  }
  void check_round(int count, const Bytes& frame) override {
    tls_.open_sealed(collected_);
    Bytes got;
    for (int i = 0; i < count; ++i) {
      receive(got);
      if (got != frame) throw std::runtime_error("a frame arrived altered");
    }
    tls_.close_sealed();
  }

 protected:
  // The bytes in which `frame` reaches this end.
  virtual std::size_t arriving_bytes(const Bytes& frame) const = 0;

  LeanTls tls_;

 private:
  std::span<const std::uint8_t> collected_;
};

// Carrier records over TLS: the ends of the TLS forwarder.
class TlsRecordEnd final : public TlsEnd {
 public:
  using TlsEnd::TlsEnd;
  Bytes prepare(const Bytes& frame) const override { return ty::bench::carrier(frame); }
  void receive(Bytes& frame) override {
    std::uint8_t head[4];
    tls_.read_exact(head);
    frame.resize((std::size_t{head[0]} << 24) | (std::size_t{head[1]} << 16) |
                 (std::size_t{head[2]} << 8) | std::size_t{head[3]});
    tls_.read_exact(frame);
  }

 private:
  // The forwarder passes each carrier record on as it came: 4 bytes of length, the frame.
  std::size_t arriving_bytes(const Bytes& frame) const override { return 4 + frame.size(); }
};

// A WebSocket client over LeanTls: the upgrade to /v1/relay, then binary messages each
// in one masked frame.
class WsEnd final : public TlsEnd {
 public:
  WsEnd(std::uint16_t port, const std::filesystem::path& ca) : TlsEnd(port, ca) {
    const std::string upgrade =
        "GET /v1/relay HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n";
    tls_.write_all({reinterpret_cast<const std::uint8_t*>(upgrade.data()), upgrade.size()});
    // The 101 answer ends with an empty line; nothing else comes before a frame.
    std::string head;
    std::uint8_t byte = 0;
    while (!head.ends_with("\r\n\r\n")) {
      tls_.read_exact({&byte, 1});
      head.push_back(static_cast<char>(byte));
    }
    if (!head.starts_with("HTTP/1.1 101")) throw std::runtime_error("upgrade refused: " + head);
  }

  Bytes prepare(const Bytes& frame) const override {
    // A fixed mask: the relay unmasks whatever key it gets.
    constexpr std::uint8_t kMask[4] = {0x12, 0x34, 0x56, 0x78};
    Bytes wire = {0x82};  // FIN, binary
    const std::size_t size = frame.size();
    if (size < 126) {
      wire.push_back(static_cast<std::uint8_t>(0x80 | size));
    } else if (size <= 0xFFFF) {
      wire.insert(wire.end(), {0x80 | 126, static_cast<std::uint8_t>(size >> 8),
                               static_cast<std::uint8_t>(size)});
    } else {
      wire.push_back(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8)
        wire.push_back(static_cast<std::uint8_t>(size >> shift));
    }
    wire.insert(wire.end(), kMask, kMask + 4);
    for (std::size_t i = 0; i < size; ++i) wire.push_back(frame[i] ^ kMask[i & 3]);
    return wire;
  }

  // One whole message (fragments joined), control frames skipped. The buffer keeps its
  // size from the last message when it is large enough, so that a message is read into it
  // without zero-filling it first (as RecordEnd reads its records).
  void receive(Bytes& message) override {
    std::size_t length = 0;
    while (true) {
      std::uint8_t head[2];
      tls_.read_exact(head);
      std::uint64_t size = head[1] & 0x7F;
      if (size == 126) {
        std::uint8_t ext[2];
        tls_.read_exact(ext);
        size = (std::uint64_t{ext[0]} << 8) | ext[1];
      } else if (size == 127) {
        std::uint8_t ext[8];
        tls_.read_exact(ext);
        size = 0;
        for (std::uint8_t b : ext) size = (size << 8) | b;
      }
      const std::uint8_t opcode = head[0] & 0x0F;
      const std::size_t start = length;
      if (message.size() < start + size) message.resize(start + size);
      tls_.read_exact({message.data() + start, static_cast<std::size_t>(size)});
      if (opcode >= 0x8) {  // control frame: not part of the message
        if (opcode == 0x8) throw std::runtime_error("closed by the server");
        continue;
      }
      length = start + static_cast<std::size_t>(size);
      if (head[0] & 0x80) {
        message.resize(length);
        return;
      }
    }
  }

 private:
  // Each frame comes as one unmasked binary message: 2 bytes of head, and 2 or 8 more
  // of length beyond 125 or 65,535 bytes.
  std::size_t arriving_bytes(const Bytes& frame) const override {
    const std::size_t size = frame.size();
    return 2 + (size > 0xFFFF ? 8 : size >= 126 ? 2 : 0) + size;
  }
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

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// How busy the two ends were: each one's CPU time over the round's time.
struct EndsBusy {
  double sender = 0;
  double receiver = 0;
};

// Room for the sealed records of a throughput round's sender and of its receiver, made
// once and kept for every round: the first use of a fresh page through the kernel is
// dear on this virtual machine (256 MiB sent from fresh pages went at 0.6 GB/s, from the
// same pages again at 3 GB/s), and the round that pays for it is not counted.
struct RoundRooms {
  static constexpr std::size_t kBytes = kFramesPerRound * (kFrameBytes + 4096);
  Bytes sealed = Bytes(kBytes);
  Bytes received = Bytes(kBytes);
};

// MB/s from a to b: the sender writes kFramesPerRound frames while the receiver reads
// them; the receiver checks them once the clock has stopped.
double throughput(Pair& pair, const Bytes& frame, RoundRooms& rooms, EndsBusy* busy = nullptr) {
  const Bytes wire = pair.a->prepare(frame);
  const Sends sends = pair.a->seal_ahead(wire, kFramesPerRound, rooms.sealed);
  const auto start = Clock::now();
  const double sender_start = thread_cpu_seconds();
  double receiver_cpu = 0;
  std::thread receiver([&] {
    const double receiver_start = thread_cpu_seconds();
    pair.b->take_round(kFramesPerRound, frame, rooms.received);
    receiver_cpu = thread_cpu_seconds() - receiver_start;
  });
  for (int i = 0; i < kFramesPerRound; ++i) pair.a->send_sealed(sends.send(i));
  const double sender_cpu = thread_cpu_seconds() - sender_start;
  receiver.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  pair.b->check_round(kFramesPerRound, frame);
  if (busy) *busy = {sender_cpu / seconds, receiver_cpu / seconds};
  return static_cast<double>(kFramesPerRound) * static_cast<double>(frame.size()) / seconds / 1e6;
}

struct RoundTrips {
  double p50 = 0;  // microseconds
  double p99 = 0;
};

RoundTrips summary(std::vector<double>& micros) {
  std::sort(micros.begin(), micros.end());
  return {micros[micros.size() / 2], micros[micros.size() * 99 / 100]};
}

struct TurnAbout {
  RoundTrips relayed;
  RoundTrips forwarded;
};

// Round trips of a small frame through the relay and through the forwarder turn about,
// kBlock at a time, so that both meet the same moments of a busy machine (b of each pair
// echoes every frame back); each side's times are pooled.
TurnAbout round_trips_turn_about(Pair& relayed, Pair& forwarded, const Bytes& there,
                                 const Bytes& back) {
  constexpr int kTotal = kRounds * kRoundTrips;
  constexpr int kBlock = 100;
  std::vector<std::thread> echoes;
  for (Pair* pair : {&relayed, &forwarded}) {
    echoes.emplace_back([pair, wire = pair->b->prepare(back)] {
      Bytes got;
      for (int i = 0; i < kTotal; ++i) {
        pair->b->receive(got);
        pair->b->send_prepared(wire);
      }
    });
  }
  struct Side {
    Pair& pair;
    Bytes wire;
    std::vector<double> micros;
  };
  Side sides[2] = {{relayed, relayed.a->prepare(there), {}},
                   {forwarded, forwarded.a->prepare(there), {}}};
  for (Side& side : sides) side.micros.reserve(kTotal);
  Bytes got;
  for (int turn = 0; turn * kBlock < kTotal; ++turn) {
    // Which side goes first changes every turn.
    for (int k = 0; k < 2; ++k) {
      Side& side = sides[(turn + k) % 2];
      for (int i = 0; i < kBlock; ++i) {
        const auto start = Clock::now();
        side.pair.a->send_prepared(side.wire);
        side.pair.a->receive(got);
        side.micros.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
    }
  }
  for (auto& echo : echoes) echo.join();
  return {summary(sides[0].micros), summary(sides[1].micros)};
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
  RoundRooms rooms;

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
  std::vector<double> sender_busy, receiver_busy;
  const std::uint64_t allocations_before = ty::bench::allocations();
  for (auto _ : state) {
    // Round -1 warms up (connections, caches, the rounds' rooms) and is not counted.
    for (int round = -1; round < kRounds; ++round) {
      const bool counted = round >= 0;
      {
        Pair pair = rig().forwarded();
        const double mbps = throughput(pair, frame, rig().rooms);
        if (counted) forwarded.push_back(mbps);
      }
      if (carrier == Carrier::WebSocket) {
        Pair pair = rig().tls_forwarded();
        const double mbps = throughput(pair, frame, rig().rooms);
        if (counted) tls_forwarded.push_back(mbps);
      }
      Pair pair = rig().relay(carrier);
      const double cpu = rig().server.cpu_seconds();
      const std::uint64_t allocations = rig().server.allocations();
      EndsBusy busy;
      const double mbps = throughput(pair, frame, rig().rooms, &busy);
      if (!counted) continue;
      relayed.push_back(mbps);
      sender_busy.push_back(busy.sender);
      receiver_busy.push_back(busy.receiver);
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
  // The ends' share of a core while the relay carried the frames: well below 1, the
  // ends are not what holds the figure back.
  state.counters["sender_busy"] = ty::bench::median(sender_busy);
  state.counters["receiver_busy"] = ty::bench::median(receiver_busy);
  state.counters["generator_allocs_per_frame"] =
      static_cast<double>(ty::bench::allocations() - allocations_before) /
      (2.0 * (kRounds + 1) * kFramesPerRound);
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
  TurnAbout times;
  for (auto _ : state) {
    Pair forwarded = rig().forwarded();
    Pair relayed = rig().relay(carrier);
    times = round_trips_turn_about(relayed, forwarded, there, back);
  }
  const double now = times.relayed.p99;
  const double limit = times.forwarded.p99;
  // The goal is a ceiling here: the relay's p99 at most 1.5 times the forwarder's.
  ty::bench::report_row(state, now, limit, now / limit, 1.5);
  // The medians, which a busy machine disturbs less than the p99.
  state.counters["relay_p50_us"] = times.relayed.p50;
  state.counters["forwarder_p50_us"] = times.forwarded.p50;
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
