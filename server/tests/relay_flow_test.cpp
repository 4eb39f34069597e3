// The relays of the real server (WebSocket at /v1/relay, TCP on its own port), driven
// by the client's own relay links.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "command_line.hpp"
#include "relay_flow.hpp"
#include "relay_hub.hpp"
#include "relay_test_support.hpp"
#include "support/server_harness.hpp"
#include "ty/transport/carrier.hpp"
#include "ty/protocol/relay_frames.hpp"
#include "ty/transport/tcp_link.hpp"
#include "ty/transport/ws_link.hpp"

namespace ty::server::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ty::protocol::AckStatus;
using ty::protocol::Role;
using ty::transport::Transport;
using ty::transport::testing::drain_until_closed;
using ty::transport::testing::receive;
using ty::transport::testing::wait_until;

enum class Via { Ws, Tcp };

class RelayServer {
 public:
  explicit RelayServer(const std::function<void(RelaySettings&)>& adjust = {})
      : server_([&](ServerConfig& config) {
          config.allow_requests_without_operator = true;
          config.tcp_relay_port = 0;
          if (adjust) adjust(config.relay);
        }),
        tls_(std::make_shared<networking::TlsConfig>(networking::LocalCaFile{
            server_.ca_path(), ty::testing::read_file(server_.ca_path()), false})) {}

  // A session of a device of its own (a device in a session takes no second request).
  OpenedSession open() {
    return open_session(server_, devices_.emplace_back(), "", json::object());
  }

  std::string ws_url() {
    return "wss://127.0.0.1:" + std::to_string(server_.server().port()) + "/v1/relay";
  }
  std::string tcp_address() {
    return "127.0.0.1:" + std::to_string(server_.server().tcp_relay_port());
  }

  std::expected<std::unique_ptr<Transport>, ty::transport::RelayError> join(
      Via via, const std::string& session_id, Role role, const std::string& ticket) {
    if (via == Via::Ws) {
      auto link = ty::transport::connect_ws_relay(ws_url(), session_id, role, ticket, tls_);
      if (!link) return std::unexpected(link.error());
      return std::unique_ptr<Transport>(std::move(*link));
    }
    auto link = ty::transport::connect_tcp_relay(tcp_address(), session_id, role, ticket);
    if (!link) return std::unexpected(link.error());
    return std::unique_ptr<Transport>(std::move(*link));
  }

  // A bare TCP connection to the TCP relay.
  ty::transport::Socket raw_tcp_connect() {
    return raw_tcp_connect_to(server_.server().tcp_relay_port());
  }
  // With a receive buffer size, the buffer is set before connecting: a buffer shrunk on
  // an open connection makes the kernel drop what the window already allowed, and the
  // server's resends then back off for seconds.
  ty::transport::Socket raw_tcp_connect_to(std::uint16_t port, int receive_buffer = 0) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (receive_buffer > 0) {
      ty::transport::Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (!socket.valid() ||
          ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVBUF, &receive_buffer,
                       sizeof receive_buffer) != 0 ||
          ::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return {};
      }
      (void)ty::transport::set_read_timeout(socket, 10s);
      return socket;
    }
    auto socket = ty::transport::connect_with_timeout(reinterpret_cast<sockaddr*>(&address),
                                                      sizeof address, 5s);
    if (!socket) return {};
    (void)ty::transport::set_read_timeout(*socket, 10s);
    return std::move(*socket);
  }

  // Joins over a bare TCP socket and returns the status of the one acknowledgement.
  std::optional<AckStatus> raw_tcp_join(const std::string& session_id, Role role,
                                        const std::string& ticket,
                                        ty::transport::Socket* keep = nullptr) {
    auto socket = raw_tcp_connect();
    if (!socket.valid()) return std::nullopt;
    if (!ty::transport::write_frame(socket,
                                    *ty::protocol::encode_relay_join(role, session_id, ticket)))
      return std::nullopt;
    auto record = ty::transport::read_frame(socket);
    if (!record) return std::nullopt;
    auto frame = ty::protocol::decode_relay_frame(*record);
    const auto* ack = frame ? std::get_if<ty::protocol::RelayAck>(&*frame) : nullptr;
    if (ack == nullptr) return std::nullopt;
    if (keep != nullptr) *keep = std::move(socket);
    return ack->status;
  }

  ServerHarness& harness() { return server_; }

 private:
  ServerHarness server_;
  std::deque<TestDevice> devices_;
  std::shared_ptr<const networking::TlsConfig> tls_;
};

// The next record from a bare TCP viewer as a data frame; nothing when it ended or sent
// something else.
std::optional<ty::protocol::RelayData> read_data(ty::transport::Socket& reader) {
  auto record = ty::transport::read_frame(reader);
  if (!record) return std::nullopt;
  auto frame = ty::protocol::decode_relay_frame(*record);
  auto* data = frame ? std::get_if<ty::protocol::RelayData>(&*frame) : nullptr;
  if (data == nullptr) return std::nullopt;
  return std::move(*data);
}

std::vector<std::uint8_t> payload(std::size_t index, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(index * 31 + i);
  return bytes;
}

// Sizes that cross the carrier's and WebSocket's edges, up to the largest payload.
const std::vector<std::size_t> kSizes = {
    0, 1, 17, 4096, 65536, 200000, ty::protocol::kMaxRelayPayload};

void expect_frames(const std::vector<ty::protocol::ReceivedData>& got, Role from,
                   std::uint64_t first_seq, std::size_t count) {
  ASSERT_EQ(got.size(), count);
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_EQ(got[i].from, from);
    EXPECT_EQ(got[i].seq, first_seq + i);
    EXPECT_EQ(got[i].payload, payload(first_seq + i, kSizes[(first_seq + i) % kSizes.size()])) << i;
  }
}

class RelayPairTest : public ::testing::TestWithParam<std::pair<Via, Via>> {};

// The client joins first and sends while alone; the viewer then joins (over the same or
// the other relay) and both directions carry every frame unchanged and in order.
TEST_P(RelayPairTest, EarlyFramesThenBothWaysInOrder) {
  const auto [client_via, viewer_via] = GetParam();
  RelayServer relay;
  const auto session = relay.open();

  auto client = relay.join(client_via, session.session_id, Role::Client, session.client_ticket);
  ASSERT_TRUE(client) << client.error().text();
  constexpr std::size_t kEarly = 5;
  for (std::uint64_t seq = 0; seq < kEarly; ++seq) {
    ASSERT_TRUE((*client)->send(seq, payload(seq, kSizes[seq % kSizes.size()])));
  }

  auto viewer = relay.join(viewer_via, session.session_id, Role::Viewer, session.viewer_ticket);
  ASSERT_TRUE(viewer) << viewer.error().text();

  constexpr std::size_t kMore = 20;
  std::thread client_sender([&] {
    for (std::uint64_t seq = kEarly; seq < kEarly + kMore; ++seq) {
      ASSERT_TRUE((*client)->send(seq, payload(seq, kSizes[seq % kSizes.size()])));
    }
  });
  for (std::uint64_t seq = 100; seq < 100 + kMore; ++seq) {
    ASSERT_TRUE((*viewer)->send(seq, payload(seq, kSizes[seq % kSizes.size()])));
  }
  const auto at_viewer = receive(**viewer, kEarly + kMore);
  const auto at_client = receive(**client, kMore);
  client_sender.join();
  expect_frames(at_viewer, Role::Client, 0, kEarly + kMore);
  expect_frames(at_client, Role::Viewer, 100, kMore);
}

INSTANTIATE_TEST_SUITE_P(
    Transports, RelayPairTest,
    ::testing::Values(std::pair{Via::Ws, Via::Ws}, std::pair{Via::Tcp, Via::Tcp},
                      std::pair{Via::Tcp, Via::Ws}, std::pair{Via::Ws, Via::Tcp}),
    [](const auto& info) {
      auto name = [](Via via) { return via == Via::Ws ? std::string("Ws") : std::string("Tcp"); };
      return name(info.param.first) + "To" + name(info.param.second);
    });

// A reader that stops reading holds its peer back: the relay keeps only a few frames of
// its own, so the sender soon blocks. Once the reader reads again every frame arrives
// whole and in order, whether the relay wrote it at once, in part, or after waiting.
// The reader runs ahead by frames and by bytes, whichever bound it meets first; a frame
// larger than the byte bound goes alone; a reader that waited is woken once, when what
// is on its way has fallen to half the window, and a reader that never filled the window
// is never woken.
TEST(RelayFlow, FrameCreditBoundsFramesAndBytes) {
  int wakes = 0;
  FrameCredit credit({.frames = 4, .bytes = 1000}, [&] { ++wakes; });
  EXPECT_TRUE(credit.take(10));
  EXPECT_TRUE(credit.take(10));
  EXPECT_TRUE(credit.take(10));
  EXPECT_FALSE(credit.take(10));  // the fourth frame fills the window
  credit.give_back(10);
  EXPECT_EQ(wakes, 0);  // three on their way
  credit.give_back(10);
  EXPECT_EQ(wakes, 1);  // two: half the window
  for (int i = 0; i < 2; ++i) credit.give_back(10);
  EXPECT_EQ(wakes, 1);
  EXPECT_TRUE(credit.take(10));
  EXPECT_TRUE(credit.take(10));
  for (int i = 0; i < 2; ++i) credit.give_back(10);
  EXPECT_EQ(wakes, 1);  // the window never filled

  EXPECT_TRUE(credit.take(400));
  EXPECT_FALSE(credit.take(600));  // 1000 bytes on their way: the byte bound
  credit.give_back(400);
  EXPECT_EQ(wakes, 1);  // two frames, but 600 bytes: more than half
  credit.give_back(600);
  EXPECT_EQ(wakes, 2);

  EXPECT_FALSE(credit.take(5000));  // larger than the bound: alone
  credit.give_back(5000);
  EXPECT_EQ(wakes, 3);
  EXPECT_TRUE(credit.take(10));
}

TEST(RelayFlow, SlowReaderHoldsTheSenderBackAndLosesNothing) {
  RelayServer relay;
  const auto session = relay.open();
  ty::transport::Socket sender, reader;
  ASSERT_EQ(relay.raw_tcp_join(session.session_id, Role::Client, session.client_ticket, &sender),
            AckStatus::Ok);
  ASSERT_EQ(relay.raw_tcp_join(session.session_id, Role::Viewer, session.viewer_ticket, &reader),
            AckStatus::Ok);
  const int small = 64 * 1024;
  ASSERT_EQ(setsockopt(reader.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);

  // About 95 MB in frames of every size; the kernel's buffers on the way take at most
  // about 45 MB here (the relay's receive buffer may grow to 32 MB).
  constexpr std::uint64_t kFrames = 1000;
  constexpr std::uint64_t kHeldBackBelow = 64 * 1024 * 1024;
  std::atomic<std::uint64_t> sent_bytes{0};
  std::atomic<bool> all_sent{false};
  std::thread writer([&] {
    for (std::uint64_t seq = 0; seq < kFrames; ++seq) {
      const auto frame = *ty::protocol::encode_relay_data(
          Role::Client, seq, payload(seq, kSizes[seq % kSizes.size()]));
      if (!ty::transport::write_frame(sender, frame)) return;
      sent_bytes += frame.size();
    }
    all_sent = true;
  });

  // Wait until the sender makes no progress for a while.
  std::uint64_t last = 0;
  for (int quiet = 0; quiet < 20 && !all_sent;) {
    std::this_thread::sleep_for(50ms);
    const std::uint64_t now = sent_bytes;
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
  EXPECT_FALSE(all_sent) << "the relay took every frame while nobody read";
  EXPECT_LT(last, kHeldBackBelow);

  for (std::uint64_t seq = 0; seq < kFrames; ++seq) {
    const auto data = read_data(reader);
    ASSERT_TRUE(data) << seq;
    ASSERT_EQ(data->seq, seq);
    ASSERT_TRUE(data->payload == payload(seq, kSizes[seq % kSizes.size()])) << seq;
  }
  writer.join();
  EXPECT_TRUE(all_sent);
}

TEST(RelayJoin, RefusalsAnswerBadTicket) {
  RelayServer relay;
  const auto session = relay.open();
  const auto unredeemed = relay.open();  // its viewer has no ticket yet
  const auto ended = relay.open();
  ASSERT_EQ(relay.harness()
                .post("/v1/sessions/" + ended.session_id + "/end",
                      json{{"relayTicket", ended.client_ticket}})
                .status,
            200);

  struct Case {
    const char* name;
    std::string session_id;
    Role role;
    std::string ticket;
  };
  const std::vector<Case> cases = {
      {"unknown ticket", session.session_id, Role::Client, std::string(64, '0')},
      {"client ticket as viewer", session.session_id, Role::Viewer, session.client_ticket},
      {"viewer ticket as client", session.session_id, Role::Client, session.viewer_ticket},
      {"ticket of another session", unredeemed.session_id, Role::Client, session.client_ticket},
      {"viewer before redeem", unredeemed.session_id, Role::Viewer, ""},
      {"closed session", ended.session_id, Role::Client, ended.client_ticket},
      {"unknown session", "no-such-session", Role::Client, session.client_ticket},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relay.raw_tcp_join(c.session_id, c.role, c.ticket), AckStatus::BadTicket) << c.name;
  }
  // The client links see a refused join as JoinRejected, over either relay.
  for (Via via : {Via::Ws, Via::Tcp}) {
    auto link = relay.join(via, session.session_id, Role::Viewer, session.client_ticket);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().kind, ty::transport::RelayError::Kind::JoinRejected);
  }
  // None of the refused joins took a place: the real ends still meet.
  auto client = relay.join(Via::Tcp, session.session_id, Role::Client, session.client_ticket);
  auto viewer = relay.join(Via::Ws, session.session_id, Role::Viewer, session.viewer_ticket);
  ASSERT_TRUE(client && viewer);
  ASSERT_TRUE((*client)->send(1, payload(1, 3)));
  EXPECT_EQ(receive(**viewer, 1).size(), 1U);
}

// A second join of a role that is already there is refused; the first end keeps its place.
TEST(RelayJoin, SecondJoinOfSameRoleIsBusy) {
  RelayServer relay;
  const auto session = relay.open();
  auto first = relay.join(Via::Ws, session.session_id, Role::Client, session.client_ticket);
  ASSERT_TRUE(first);
  EXPECT_EQ(relay.raw_tcp_join(session.session_id, Role::Client, session.client_ticket),
            AckStatus::Busy);

  auto viewer = relay.join(Via::Tcp, session.session_id, Role::Viewer, session.viewer_ticket);
  ASSERT_TRUE(viewer);
  ASSERT_TRUE((*first)->send(7, payload(7, 10)));
  const auto got = receive(**viewer, 1);
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0].seq, 7U);
}

// A connection that does not open with a join gets no acknowledgement and is closed:
// silent past the join time-out, or with another frame first.
TEST(RelayLifetime, ConnectionWithoutJoinIsClosed) {
  RelayServer relay([](RelaySettings& settings) { settings.join_timeout = 200ms; });
  auto silent = relay.raw_tcp_connect();
  auto data_first = relay.raw_tcp_connect();
  ASSERT_TRUE(silent.valid() && data_first.valid());
  ASSERT_TRUE(ty::transport::write_frame(
      data_first, *ty::protocol::encode_relay_data(Role::Client, 1, payload(1, 4))));
  for (auto* socket : {&silent, &data_first}) {
    const auto answer = ty::transport::read_frame(*socket);
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().io.code, std::errc::timed_out);  // closed, not timed out
  }
}

TEST(RelayLifetime, LoneEndClosedAfterTimeOut) {
  RelayServer relay([](RelaySettings& settings) { settings.alone_timeout = 300ms; });
  const auto session = relay.open();
  for (Via via : {Via::Ws, Via::Tcp}) {
    auto lone = relay.join(via, session.session_id, Role::Client, session.client_ticket);
    ASSERT_TRUE(lone);
    const auto drained = drain_until_closed(**lone);
    ASSERT_TRUE(drained.error.has_value());
    EXPECT_TRUE(drained.error->is_io());
  }
}

// A WebSocket relay connection made by hand, so that the test decides whether it answers
// the server's pings (it never does) and when it sends.
class BareWsEnd {
 public:
  // `receive_buffer`: a small receive buffer (bytes), so that the server's sends soon
  // find it full; 0 keeps the system's.
  explicit BareWsEnd(RelayServer& relay, int receive_buffer = 0) {
    ::signal(SIGPIPE, SIG_IGN);  // a write to a connection the server cut fails, no more
    socket_ = relay.raw_tcp_connect_to(relay.harness().server().port(), receive_buffer);
    context_.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_verify(context_.get(), SSL_VERIFY_NONE, nullptr);
    ssl_.reset(SSL_new(context_.get()));
    SSL_set_fd(ssl_.get(), socket_.fd());
    if (SSL_connect(ssl_.get()) != 1) return;
    const std::string upgrade =
        "GET /v1/relay HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
        "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    if (!write(upgrade.data(), upgrade.size())) return;
    std::string answer;
    char byte = 0;
    while (!answer.ends_with("\r\n\r\n") && read(&byte, 1)) answer += byte;
    upgraded_ = answer.starts_with("HTTP/1.1 101");
  }

  bool upgraded() const { return upgraded_; }

  // One binary message, masked as a client must.
  bool send(const std::vector<std::uint8_t>& message) { return send_frame(0x82, message); }
  bool ping() { return send_frame(0x89, {}); }
  // A close frame (normal closure).
  bool close() { return send_frame(0x88, {0x03, 0xE8}); }
  // A frame with the first byte `first` (final bit, reserved bits, opcode), masked.
  bool send_frame(std::uint8_t first, const std::vector<std::uint8_t>& message) {
    const auto frame = masked_frame(first, message);
    return write(frame.data(), frame.size());
  }
  // Bytes as they are.
  bool send_raw(const std::vector<std::uint8_t>& bytes) {
    return write(bytes.data(), bytes.size());
  }
  // Our close_notify, after the server's.
  void close_tls() { SSL_shutdown(ssl_.get()); }
  // Whether the last read ended with the server's close_notify.
  bool got_close_notify() const { return close_notify_; }

  static std::vector<std::uint8_t> masked_frame(std::uint8_t first,
                                                const std::vector<std::uint8_t>& message) {
    std::vector<std::uint8_t> frame = {first};
    if (message.size() < 126) {
      frame.push_back(static_cast<std::uint8_t>(0x80 | message.size()));
    } else if (message.size() <= 0xFFFF) {
      frame.push_back(0x80 | 126);
      frame.push_back(static_cast<std::uint8_t>(message.size() >> 8));
      frame.push_back(static_cast<std::uint8_t>(message.size()));
    } else {
      frame.push_back(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) {
        frame.push_back(static_cast<std::uint8_t>(std::uint64_t{message.size()} >> shift));
      }
    }
    const std::uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
    frame.insert(frame.end(), mask, mask + 4);
    for (std::size_t i = 0; i < message.size(); ++i) frame.push_back(message[i] ^ mask[i % 4]);
    return frame;
  }

  // After the server's close_notify: whether the server ends the TCP connection itself
  // within `within` (this end never answers the close_notify).
  bool connection_ends_within(std::chrono::milliseconds within) {
    const timeval limit{static_cast<time_t>(within.count() / 1000),
                        static_cast<suseconds_t>(within.count() % 1000 * 1000)};
    ::setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte = 0;
    return ::recv(socket_.fd(), &byte, 1, 0) == 0;
  }

  // The opcode and payload of the next frame from the server, or nothing once the
  // connection has ended or `within` passed in silence.
  struct Next {
    std::optional<int> opcode;
    bool silent = false;  // the wait ran out, the connection is still open
    std::vector<std::uint8_t> payload;
  };
  Next next(std::chrono::milliseconds within) {
    const timeval limit{static_cast<time_t>(within.count() / 1000),
                        static_cast<suseconds_t>(within.count() % 1000 * 1000)};
    ::setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::uint8_t header[2];
    if (!read(header, 2)) return {std::nullopt, timed_out_, {}};
    std::uint64_t length = header[1] & 0x7F;
    if (length >= 126) {
      std::uint8_t extended[8];
      const std::size_t count = length == 126 ? 2 : 8;
      if (!read(extended, count)) return {};
      length = 0;
      for (std::size_t i = 0; i < count; ++i) length = length << 8 | extended[i];
    }
    std::vector<std::uint8_t> payload(length);
    if (length > 0 && !read(payload.data(), length)) return {};
    return {header[0] & 0x0F, false, std::move(payload)};
  }

 private:
  bool write(const void* bytes, std::size_t size) {
    return SSL_write(ssl_.get(), bytes, static_cast<int>(size)) == static_cast<int>(size);
  }
  bool read(void* into, std::size_t size) {
    auto* at = static_cast<char*>(into);
    while (size > 0) {
      errno = 0;
      const int got = SSL_read(ssl_.get(), at, static_cast<int>(size));
      if (got <= 0) {
        timed_out_ = errno == EAGAIN || errno == EWOULDBLOCK;
        close_notify_ = SSL_get_error(ssl_.get(), got) == SSL_ERROR_ZERO_RETURN;
        return false;
      }
      at += got;
      size -= static_cast<std::size_t>(got);
    }
    return true;
  }

  ty::transport::Socket socket_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_{nullptr, &SSL_CTX_free};
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, &SSL_free};
  bool upgraded_ = false;
  bool timed_out_ = false;
  bool close_notify_ = false;
};

// A joined WebSocket end that sends nothing and answers no ping is pinged after half the
// idle time-out and closed after the other half; an end that keeps sending (alone in its
// session, so that no peer's leaving closes it) is neither pinged nor closed.
TEST(RelayLifetime, QuietWebSocketEndIsPingedThenClosed) {
  RelayServer relay([](RelaySettings& settings) { settings.ws_idle_timeout = 600ms; });
  const auto quiet_session = relay.open();
  const auto busy_session = relay.open();
  BareWsEnd quiet(relay);
  BareWsEnd busy(relay);
  ASSERT_TRUE(quiet.upgraded() && busy.upgraded());
  ASSERT_TRUE(quiet.send(*ty::protocol::encode_relay_join(Role::Client, quiet_session.session_id,
                                                          quiet_session.client_ticket)));
  ASSERT_TRUE(busy.send(*ty::protocol::encode_relay_join(Role::Client, busy_session.session_id,
                                                         busy_session.client_ticket)));
  ASSERT_EQ(quiet.next(5s).opcode, 0x2);  // the acknowledgement
  ASSERT_EQ(busy.next(5s).opcode, 0x2);

  const auto started = std::chrono::steady_clock::now();
  std::atomic<bool> sending{true};
  std::thread sender([&] {
    // Three idle time-outs, fewer frames than a lone end may leave waiting.
    for (std::uint64_t seq = 0; sending && seq < 36; ++seq) {
      if (!busy.send(*ty::protocol::encode_relay_data(Role::Client, seq, payload(seq, 16)))) break;
      std::this_thread::sleep_for(50ms);
    }
  });
  std::vector<int> seen;
  bool closed = false;
  while (!closed) {
    const auto next = quiet.next(5s);
    if (next.silent) break;
    if (next.opcode) seen.push_back(*next.opcode);
    closed = !next.opcode;
  }
  std::this_thread::sleep_until(started + 1800ms);
  sending = false;
  sender.join();
  EXPECT_TRUE(closed);
  EXPECT_NE(std::find(seen.begin(), seen.end(), 0x9), seen.end()) << "closed without a ping";

  const auto next = busy.next(100ms);
  EXPECT_TRUE(next.silent) << "the end that kept sending got opcode " << next.opcode.value_or(-1)
                           << " or was closed";
}

// Joins `sender` to the session as its client over the bare TCP relay and `reader` as
// its viewer over WebSocket, and takes the reader's acknowledgement.
void join_tcp_sender_and_ws_reader(RelayServer& relay, const OpenedSession& session,
                                   ty::transport::Socket& sender, BareWsEnd& reader) {
  ASSERT_EQ(relay.raw_tcp_join(session.session_id, Role::Client, session.client_ticket, &sender),
            AckStatus::Ok);
  ASSERT_TRUE(reader.upgraded());
  ASSERT_TRUE(reader.send(
      *ty::protocol::encode_relay_join(Role::Viewer, session.session_id, session.viewer_ticket)));
  ASSERT_EQ(reader.next(5s).opcode, 0x2);  // the acknowledgement
}

// Small frames into a WebSocket end may be written by the sender's thread while larger
// ones and the end's own answers (pongs) go through the end's thread, and what the
// socket does not take at once waits for the end's thread. Whatever path each frame
// took, and while the reader first reads nothing and then reads and pings, every frame
// arrives whole, once and in order.
void expect_frames_in_order_into_web_socket_end(const std::vector<std::size_t>& sizes,
                                                std::uint64_t frames) {
  RelayServer relay;
  const auto session = relay.open();
  ty::transport::Socket sender;
  BareWsEnd reader(relay, 16 * 1024);
  join_tcp_sender_and_ws_reader(relay, session, sender, reader);
  if (::testing::Test::HasFatalFailure()) return;

  const auto size_of = [&](std::uint64_t seq) { return sizes[seq % sizes.size()]; };
  std::thread writer([&] {
    for (std::uint64_t seq = 0; seq < frames; ++seq) {
      const auto frame =
          *ty::protocol::encode_relay_data(Role::Client, seq, payload(seq, size_of(seq)));
      if (!ty::transport::write_frame(sender, frame)) return;
    }
  });
  std::this_thread::sleep_for(300ms);  // the frames pile up on their way

  std::uint64_t expected = 0;
  int pongs = 0;
  while (expected < frames) {
    auto next = reader.next(10s);
    ASSERT_TRUE(next.opcode) << "ended or silent before frame " << expected;
    if (*next.opcode == 0xA) {
      ++pongs;
      continue;
    }
    ASSERT_EQ(*next.opcode, 0x2) << expected;
    const auto frame = ty::protocol::decode_relay_frame(next.payload);
    ASSERT_TRUE(frame) << expected;
    const auto& data = std::get<ty::protocol::RelayData>(*frame);
    ASSERT_EQ(data.seq, expected);
    ASSERT_TRUE(data.payload == payload(expected, size_of(expected))) << expected;
    if (++expected % 20 == 0) {
      ASSERT_TRUE(reader.ping());
    }
  }
  writer.join();
  // Every ping is answered, among the frames or after them.
  while (pongs < static_cast<int>(frames / 20)) {
    const auto next = reader.next(5s);
    ASSERT_EQ(next.opcode, 0xA);
    ++pongs;
  }
}

TEST(RelayFlow, SmallAndLargeFramesIntoAWebSocketEndKeepTheirOrder) {
  // Runs of small frames (around the largest the sender's thread writes) between large ones.
  expect_frames_in_order_into_web_socket_end({1, 100, 4090, 4096, 4097, 65536, 17, 3000, 200000},
                                             800);
}

TEST(RelayFlow, SmallFramesIntoAFullWebSocketEndKeepTheirOrder) {
  // Only frames small enough for the sender's thread, more than the kernel's buffers
  // hold: the sender's thread fills the socket and leaves the rest of a frame for the
  // end's thread.
  expect_frames_in_order_into_web_socket_end({1, 4000, 100, 2500, 3000}, 8000);
}

// A peer that starts the closing handshake but never finishes it (it answers the
// server's close frame, but never its close_notify) does not keep the connection: the
// server ends it after the closing time-out (here half the idle time-out).
TEST(RelayLifetime, UnfinishedClosingHandshakeIsCut) {
  RelayServer relay([](RelaySettings& settings) { settings.ws_idle_timeout = 600ms; });
  const auto session = relay.open();
  BareWsEnd end(relay);
  ASSERT_TRUE(end.upgraded());
  ASSERT_TRUE(end.send(
      *ty::protocol::encode_relay_join(Role::Client, session.session_id, session.client_ticket)));
  ASSERT_EQ(end.next(5s).opcode, 0x2);  // the acknowledgement
  ASSERT_TRUE(end.close());
  ASSERT_EQ(end.next(5s).opcode, 0x8);  // the server's answer
  const auto after_close_notify = end.next(5s);
  ASSERT_FALSE(after_close_notify.opcode);
  ASSERT_FALSE(after_close_notify.silent);
  EXPECT_TRUE(end.connection_ends_within(5s));
}

// An end that starts the closing handshake, or breaks the protocol, while frames keep
// coming for it (small ones written by the sender's thread, large ones by the end's own)
// gets no frame after the server's close frame: what follows it is the end of the TLS
// session. `last` is what the end sends: its close frame, or a faulty frame.
void expect_no_frame_after_the_close_frame(int expected_code,
                                           const std::vector<std::uint8_t>& last) {
  RelayServer relay;
  const auto session = relay.open();
  ty::transport::Socket sender;
  BareWsEnd reader(relay, 16 * 1024);
  join_tcp_sender_and_ws_reader(relay, session, sender, reader);
  if (::testing::Test::HasFatalFailure()) return;

  std::thread writer([&] {
    constexpr std::size_t kSizes[] = {100, 70000, 3000, 65536, 17};
    for (std::uint64_t seq = 0;; ++seq) {
      const auto frame =
          *ty::protocol::encode_relay_data(Role::Client, seq, payload(seq, kSizes[seq % 5]));
      if (!ty::transport::write_frame(sender, frame)) return;
    }
  });
  for (int i = 0; i < 40; ++i) ASSERT_EQ(reader.next(10s).opcode, 0x2) << i;
  ASSERT_TRUE(reader.send_raw(last));
  auto next = reader.next(10s);
  while (next.opcode == 0x2) next = reader.next(10s);
  EXPECT_EQ(next.opcode, 0x8);
  ASSERT_GE(next.payload.size(), 2U);
  EXPECT_EQ(next.payload[0] << 8 | next.payload[1], expected_code);
  const auto after_close = reader.next(5s);
  EXPECT_FALSE(after_close.opcode)
      << "opcode " << after_close.opcode.value_or(-1) << " after the close frame";
  EXPECT_FALSE(after_close.silent);
  ty::transport::shutdown_both(sender);  // the writer may wait on a full socket
  writer.join();
}

TEST(RelayLifetime, NoFrameFollowsTheServersCloseFrame) {
  // The close meets the frames at a different moment each time.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    expect_no_frame_after_the_close_frame(1000, BareWsEnd::masked_frame(0x88, {0x03, 0xE8}));
    expect_no_frame_after_the_close_frame(1002, {0x83, 0x80, 0x12, 0x34, 0x56, 0x78});
  }
}

using Bytes = std::vector<std::uint8_t>;

int close_code(const Bytes& payload) {
  return payload.size() >= 2 ? payload[0] << 8 | payload[1] : -1;
}

// The next frame from the server that is not a ping.
BareWsEnd::Next next_but_pings(BareWsEnd& end) {
  auto next = end.next(5s);
  while (next.opcode == 0x9) next = end.next(5s);
  return next;
}

// After the server's close frame: its close_notify, and once ours went, the end of the
// connection.
void expect_tls_session_ends(BareWsEnd& end) {
  const auto after = end.next(5s);
  EXPECT_FALSE(after.opcode) << "opcode " << after.opcode.value_or(-1) << " after the close frame";
  EXPECT_TRUE(end.got_close_notify());
  end.close_tls();
  EXPECT_TRUE(end.connection_ends_within(5s));
}

// Joins `end` as the client of `session`.
void join_ws_client(BareWsEnd& end, const OpenedSession& session) {
  ASSERT_TRUE(end.upgraded());
  ASSERT_TRUE(end.send(
      *ty::protocol::encode_relay_join(Role::Client, session.session_id, session.client_ticket)));
  ASSERT_EQ(end.next(5s).opcode, 0x2);  // the acknowledgement
}

// Joins a bare TCP viewer and `end` as the client of `session` (the mirror of
// join_tcp_sender_and_ws_reader).
void join_ws_client_and_tcp_viewer(RelayServer& relay, const OpenedSession& session, BareWsEnd& end,
                                   ty::transport::Socket& viewer) {
  ASSERT_EQ(relay.raw_tcp_join(session.session_id, Role::Viewer, session.viewer_ticket, &viewer),
            AckStatus::Ok);
  join_ws_client(end, session);
}

// Every frame that breaks the protocol is answered with a close frame with the code for
// it; then the TLS session ends.
TEST(WsRelayFrames, EachFaultClosesWithItsCode) {
  RelayServer relay;
  const auto with_mask = [](Bytes head) {
    head.insert(head.end(), {0x12, 0x34, 0x56, 0x78});
    return head;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    int code;
    bool joined = false;
  };
  const std::vector<Case> cases = {
      {"unmasked frame", {0x82, 0x01, 'x'}, 1002},
      {"reserved opcode", with_mask({0x83, 0x80}), 1002},
      {"fragmented ping", with_mask({0x09, 0x80}), 1002},
      {"ping of 126 bytes", BareWsEnd::masked_frame(0x89, Bytes(126, 'p')), 1002},
      {"reserved bit", with_mask({0xC2, 0x80}), 1002},
      {"continuation without a start", with_mask({0x80, 0x80}), 1002},
      {"data frame inside a message",
       [] {
         auto bytes = BareWsEnd::masked_frame(0x02, {'a'});
         const auto second = BareWsEnd::masked_frame(0x82, {'b'});
         bytes.insert(bytes.end(), second.begin(), second.end());
         return bytes;
       }(),
       1002},
      {"first message over the join's maximum",
       BareWsEnd::masked_frame(0x82, Bytes(kMaxJoinFrame + 1, 'j')), 1009},
      {"message over the relay's maximum",
       [&] {
         Bytes head = {0x82, 0xFF};
         for (int shift = 56; shift >= 0; shift -= 8) {
           head.push_back(
               static_cast<std::uint8_t>((ty::protocol::kMaxCarrierRecord + 1) >> shift));
         }
         return with_mask(head);
       }(),
       1009, true},
      {"fragments over the relay's maximum",
       [] {
         auto bytes = BareWsEnd::masked_frame(0x02, Bytes(300000, 'a'));
         const auto second = BareWsEnd::masked_frame(0x80, Bytes(200000, 'b'));
         bytes.insert(bytes.end(), second.begin(), second.end());
         return bytes;
       }(),
       1009, true},
      {"text that is not UTF-8", BareWsEnd::masked_frame(0x81, {'a', 0xC3, 0x28}), 1007},
      {"text ending inside a character",
       [] {
         auto bytes = BareWsEnd::masked_frame(0x01, {'a', 0xC3});
         const auto last = BareWsEnd::masked_frame(0x80, {});
         bytes.insert(bytes.end(), last.begin(), last.end());
         return bytes;
       }(),
       1007},
      {"close payload of one byte", BareWsEnd::masked_frame(0x88, {0x03}), 1002},
      {"close code that may not be sent", BareWsEnd::masked_frame(0x88, {0x03, 0xED}), 1002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BareWsEnd end(relay);
    if (c.joined) {
      join_ws_client(end, relay.open());
    } else {
      ASSERT_TRUE(end.upgraded());
    }
    ASSERT_TRUE(end.send_raw(c.bytes));
    const auto answer = end.next(5s);
    ASSERT_EQ(answer.opcode, 0x8);
    EXPECT_EQ(close_code(answer.payload), c.code);
    expect_tls_session_ends(end);
  }
}

// Pings are answered with their payload; a text message is checked and skipped (though it
// holds a relay frame); a binary message in fragments, a ping between them, is passed on
// whole.
TEST(WsRelayFrames, PingsTextAndFragmentsAsClientsSendThem) {
  RelayServer relay;
  const auto session = relay.open();
  ty::transport::Socket reader;
  BareWsEnd sender(relay);
  join_ws_client_and_tcp_viewer(relay, session, sender, reader);
  if (::testing::Test::HasFatalFailure()) return;

  ASSERT_TRUE(sender.send_frame(0x89, {'h', 'e', 'y'}));
  const auto pong = sender.next(5s);
  ASSERT_EQ(pong.opcode, 0xA);
  EXPECT_EQ(pong.payload, (Bytes{'h', 'e', 'y'}));

  ASSERT_TRUE(
      sender.send_frame(0x81, *ty::protocol::encode_relay_data(Role::Client, 1, Bytes(20, 'a'))));
  const auto whole = *ty::protocol::encode_relay_data(Role::Client, 2, payload(2, 70000));
  const auto piece = [&](std::size_t from, std::size_t to) {
    return Bytes(whole.begin() + static_cast<std::ptrdiff_t>(from),
                 whole.begin() + static_cast<std::ptrdiff_t>(to));
  };
  ASSERT_TRUE(sender.send_frame(0x02, piece(0, 100)));
  ASSERT_TRUE(sender.send_frame(0x89, {'x'}));
  ASSERT_TRUE(sender.send_frame(0x00, piece(100, 65636)));
  ASSERT_TRUE(sender.send_frame(0x80, piece(65636, whole.size())));
  ASSERT_TRUE(sender.send(*ty::protocol::encode_relay_data(Role::Client, 3, payload(3, 10))));

  const auto second_pong = sender.next(5s);
  ASSERT_EQ(second_pong.opcode, 0xA);
  EXPECT_EQ(second_pong.payload, (Bytes{'x'}));
  for (const std::uint64_t seq : {2, 3}) {
    const auto data = read_data(reader);
    ASSERT_TRUE(data) << seq;
    EXPECT_EQ(data->seq, seq);
    EXPECT_TRUE(data->payload == payload(seq, seq == 2 ? 70000 : 10)) << seq;
  }
}

// The client's close frame is answered with a close frame with its code (normal closure
// when it gave none); then the TLS session ends, and the end's peer is closed too.
TEST(WsRelayFrames, TheClientsCloseIsAnsweredWithItsCode) {
  RelayServer relay;
  for (const auto& [sent, answered] : std::vector<std::pair<Bytes, int>>{
           {{}, 1000}, {{0x03, 0xE9}, 1001}, {{0x0F, 0xA0, 'b', 'y', 'e'}, 4000}}) {
    SCOPED_TRACE(answered);
    const auto session = relay.open();
    ty::transport::Socket reader;
    BareWsEnd end(relay);
    join_ws_client_and_tcp_viewer(relay, session, end, reader);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(end.send_frame(0x88, sent));
    const auto answer = end.next(5s);
    ASSERT_EQ(answer.opcode, 0x8);
    EXPECT_EQ(answer.payload, (Bytes{static_cast<std::uint8_t>(answered >> 8),
                                     static_cast<std::uint8_t>(answered)}));
    expect_tls_session_ends(end);
    const auto after = ty::transport::read_frame(reader);
    ASSERT_FALSE(after);
    EXPECT_NE(after.error().io.code, std::errc::timed_out);  // closed, not timed out
  }
}

// When its peer leaves, an end says goodbye with a close frame (normal closure). A client
// that answers it gets the TLS close; one that never answers is cut after the closing
// time-out (half the idle time-out here).
TEST(WsRelayFrames, TheServersGoodbyeWaitsForTheAnswerThenCuts) {
  RelayServer relay([](RelaySettings& settings) { settings.ws_idle_timeout = 600ms; });
  for (const bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "answers" : "never answers");
    const auto session = relay.open();
    ty::transport::Socket viewer;
    BareWsEnd end(relay);
    join_ws_client_and_tcp_viewer(relay, session, end, viewer);
    if (::testing::Test::HasFatalFailure()) return;
    ty::transport::shutdown_both(viewer);
    const auto goodbye = next_but_pings(end);
    const auto said = std::chrono::steady_clock::now();
    ASSERT_EQ(goodbye.opcode, 0x8);
    EXPECT_EQ(close_code(goodbye.payload), 1000);
    if (answers) {
      ASSERT_TRUE(end.close());
      expect_tls_session_ends(end);
    } else {
      // Frames sent meanwhile are read and dropped while the server waits.
      ASSERT_TRUE(end.send(*ty::protocol::encode_relay_data(Role::Client, 1, payload(1, 100))));
      EXPECT_TRUE(end.connection_ends_within(5s));
      EXPECT_GE(std::chrono::steady_clock::now() - said, 250ms);
    }
  }
}

TEST(RelayLifetime, EndOverItsBacklogIsClosed) {
  RelayServer relay([](RelaySettings& settings) { settings.backlog_frames = 4; });
  const auto session = relay.open();
  auto lone = relay.join(Via::Tcp, session.session_id, Role::Client, session.client_ticket);
  ASSERT_TRUE(lone);
  for (std::uint64_t seq = 0; seq < 5; ++seq) ASSERT_TRUE((*lone)->send(seq, payload(seq, 8)));
  EXPECT_TRUE(drain_until_closed(**lone).error.has_value());
  // The place is free again.
  EXPECT_EQ(relay.raw_tcp_join(session.session_id, Role::Client, session.client_ticket),
            AckStatus::Ok);
}

TEST(RelayLifetime, BacklogByteBoundCounts) {
  RelayServer relay([](RelaySettings& settings) { settings.backlog_bytes = 100000; });
  const auto session = relay.open();
  auto lone = relay.join(Via::Ws, session.session_id, Role::Client, session.client_ticket);
  ASSERT_TRUE(lone);
  ASSERT_TRUE((*lone)->send(0, payload(0, 60000)));
  ASSERT_TRUE((*lone)->send(1, payload(1, 60000)));
  EXPECT_TRUE(drain_until_closed(**lone).error.has_value());
}

TEST(RelayLifetime, EndingTheSessionClosesBothEnds) {
  RelayServer relay([](RelaySettings& settings) { settings.session_check = 50ms; });
  const auto session = relay.open();
  auto client = relay.join(Via::Ws, session.session_id, Role::Client, session.client_ticket);
  auto viewer = relay.join(Via::Tcp, session.session_id, Role::Viewer, session.viewer_ticket);
  ASSERT_TRUE(client && viewer);
  ASSERT_EQ(relay.harness()
                .post("/v1/sessions/" + session.session_id + "/end",
                      json{{"relayTicket", session.viewer_ticket}})
                .status,
            200);
  EXPECT_TRUE(drain_until_closed(**client).error.has_value());
  EXPECT_TRUE(drain_until_closed(**viewer).error.has_value());
  // And the ended session cannot be joined again.
  EXPECT_EQ(relay.raw_tcp_join(session.session_id, Role::Client, session.client_ticket),
            AckStatus::BadTicket);
}

// Once paired, an end that goes takes its peer with it, after what it had sent.
TEST(RelayLifetime, PeerLeavingClosesTheOtherEndAfterItsFrames) {
  RelayServer relay;
  const auto session = relay.open();
  auto client = relay.join(Via::Tcp, session.session_id, Role::Client, session.client_ticket);
  auto viewer = relay.join(Via::Ws, session.session_id, Role::Viewer, session.viewer_ticket);
  ASSERT_TRUE(client && viewer);
  for (std::uint64_t seq = 0; seq < 3; ++seq) ASSERT_TRUE((*viewer)->send(seq, payload(seq, 1000)));
  ASSERT_EQ(receive(**client, 1).size(), 1U);
  viewer->reset();
  const auto drained = drain_until_closed(**client);
  EXPECT_TRUE(drained.error.has_value());
  EXPECT_EQ(drained.items.size(), 2U);
}

// The other way round, with a run of large frames that piles up behind the WebSocket
// end's writes (the sender's end reads them faster than TLS makes their records): when
// the sender goes, every frame still arrives, whole and in order, before the end is
// closed.
TEST(RelayLifetime, WebSocketEndGetsARunOfFramesBeforeItsPeerLeaves) {
  RelayServer relay;
  const auto session = relay.open();
  auto client = relay.join(Via::Tcp, session.session_id, Role::Client, session.client_ticket);
  auto viewer = relay.join(Via::Ws, session.session_id, Role::Viewer, session.viewer_ticket);
  ASSERT_TRUE(client && viewer);
  constexpr std::uint64_t kFrames = 60;
  const auto size_of = [](std::uint64_t seq) -> std::size_t {
    return seq % 3 == 0 ? 200000 : 65536;
  };
  for (std::uint64_t seq = 0; seq < kFrames; ++seq) {
    ASSERT_TRUE((*client)->send(seq, payload(seq, size_of(seq))));
  }
  client->reset();
  const auto drained = drain_until_closed(**viewer);
  EXPECT_TRUE(drained.error.has_value());
  ASSERT_EQ(drained.items.size(), kFrames);
  for (std::uint64_t seq = 0; seq < kFrames; ++seq) {
    EXPECT_EQ(drained.items[seq].seq, seq);
    EXPECT_TRUE(drained.items[seq].payload == payload(seq, size_of(seq))) << seq;
  }
}

TEST(RelayProgram, TcpRelayPortFlag) {
  const std::vector<std::pair<std::vector<const char*>, int>> accepted = {
      {{"tessary-server"}, 0},
      {{"tessary-server", "--tcp-relay-port", "8444"}, 8444},
      {{"tessary-server", "--tcp-relay-port", "0"}, 0},
      {{"tessary-server", "--tcp-relay-port", "off"}, kTcpRelayDisabled},
  };
  for (const auto& [args, port] : accepted) {
    auto settings = parse_command_line(args);
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(settings->server.tcp_relay_port, port);
  }
  for (const char* bad : {"-1", "65536", "x", ""}) {
    const std::vector<const char*> args = {"tessary-server", "--tcp-relay-port", bad};
    EXPECT_FALSE(parse_command_line(args)) << bad;
  }
}

TEST(RelayProgram, RelaySettingsFromToml) {
  ProgramSettings settings;
  ASSERT_TRUE(
      apply_toml("[server]\ntcp_relay_port = 9000\nrelay_backlog_frames = 16\n"
                 "relay_backlog_bytes = 1048576\nrelay_alone_timeout_seconds = 30\n",
                 "t.toml", settings));
  EXPECT_EQ(settings.server.tcp_relay_port, 9000);
  EXPECT_EQ(settings.server.relay.backlog_frames, 16U);
  EXPECT_EQ(settings.server.relay.backlog_bytes, 1048576U);
  EXPECT_EQ(settings.server.relay.alone_timeout, std::chrono::seconds(30));
  ASSERT_TRUE(apply_toml("[server]\ntcp_relay_port = \"off\"\n", "t.toml", settings));
  EXPECT_EQ(settings.server.tcp_relay_port, kTcpRelayDisabled);
  for (const char* bad : {"tcp_relay_port = -1", "tcp_relay_port = 70000", "tcp_relay_port = true",
                          "relay_backlog_frames = -1", "relay_alone_timeout_seconds = 0",
                          "relay_backlog_bytes = \"8M\""}) {
    ProgramSettings ignored;
    EXPECT_FALSE(apply_toml(std::string("[server]\n") + bad + "\n", "t.toml", ignored)) << bad;
  }
}

TEST(RelayProgram, TcpRelayCanBeTurnedOff) {
  ServerHarness server([](ServerConfig& config) { config.tcp_relay_port = kTcpRelayDisabled; });
  EXPECT_EQ(server.server().tcp_relay_port(), 0);
}

}  // namespace
}  // namespace ty::server::testing
