// Connection limits of the HTTPS front and the TCP relay, the TLS suites offered, and
// the upgrade budget, against the real server on loopback addresses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <memory>
#include <vector>

#include "connection_gate.hpp"
#include "support/server_harness.hpp"

namespace ty::server::testing {
namespace {

using nlohmann::json;

// A plain TCP connection from a chosen loopback address.
class RawConnection {
 public:
  RawConnection(const std::string& from, std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    connected_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                 ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  bool send(const std::vector<std::uint8_t>& bytes) const {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // True once the server has closed the connection (end of stream or reset), waiting at
  // most `within`.
  bool closed_by_server(std::chrono::milliseconds within) const {
    pollfd watch{fd_, POLLIN, 0};
    if (::poll(&watch, 1, static_cast<int>(within.count())) <= 0) return false;
    char byte = 0;
    return ::recv(fd_, &byte, 1, MSG_DONTWAIT) <= 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

Reply lookup(const ServerHarness& server, const std::string& from = "127.0.0.1") {
  return server.post_from(from, "/v1/devices/lookup", json{{"displayId", "123 456 789"}});
}

TEST(ConnectionGate, ClosesTheLongestWaitingConnectionAndRefusesWhenAllWork) {
  auto gate = ConnectionGate::create("test", ConnectionLimits{3, 2});
  std::vector<std::string> closed;
  auto admit = [&](const std::string& address, const std::string& name) {
    return gate->admit(address, [&closed, name] { closed.push_back(name); });
  };
  auto a1 = admit("a", "a1");
  auto a2 = admit("a", "a2");
  ASSERT_TRUE(a1 && a2);
  a1->set_phase(ConnectionGate::Phase::Working);
  // Per address: a's waiting connection makes room.
  auto a3 = admit("a", "a3");
  ASSERT_TRUE(a3);
  EXPECT_EQ(closed, std::vector<std::string>{"a2"});
  a2.reset();  // its place was already given back
  EXPECT_EQ(gate->count_of("a"), 2u);
  // In total: the longest waiting of all goes, whoever it belongs to.
  auto b1 = admit("b", "b1");
  ASSERT_TRUE(b1);
  auto c1 = admit("c", "c1");
  ASSERT_TRUE(c1);
  EXPECT_EQ(closed, (std::vector<std::string>{"a2", "a3"}));
  // Everyone at work: the newcomer is refused.
  b1->set_phase(ConnectionGate::Phase::Working);
  c1->set_phase(ConnectionGate::Phase::Working);
  EXPECT_FALSE(admit("d", "d1"));
  // An idle keep-alive may be closed again, and its place is taken from then on.
  c1->set_phase(ConnectionGate::Phase::Idle);
  auto d1 = admit("d", "d1");
  EXPECT_TRUE(d1);
  EXPECT_EQ(closed.back(), "c1");
  EXPECT_EQ(gate->total(), 3u);
}

TEST(ConnectionLimits, IdleConnectionsDoNotKeepLookupsOut) {
  ServerHarness server([](ServerConfig& c) {
    c.connections.https = ConnectionCaps{16, 4};
    c.rate_limit = RateLimit{1000.0, 1000.0};
  });
  // Connections that never start TLS, from other addresses and from the client's own.
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 40; ++i) {
    const std::string from = "127.0.0." + std::to_string(2 + i % 10);
    idle.push_back(std::make_unique<RawConnection>(from, server.server().port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  for (int i = 0; i < 8; ++i) {
    idle.push_back(std::make_unique<RawConnection>("127.0.0.1", server.server().port()));
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(lookup(server).status, 200) << i;
  EXPECT_EQ(lookup(server, "127.0.0.3").status, 200);
  // The oldest silent connections were closed to make room.
  EXPECT_TRUE(idle.front()->closed_by_server(std::chrono::seconds(5)));
}

TEST(ConnectionLimits, TcpRelayReadsNoMoreThanAJoinBeforeAJoinAndCapsConnections) {
  ServerHarness server([](ServerConfig& c) {
    c.tcp_relay_port = 0;
    c.connections.tcp_relay = ConnectionCaps{8, 2};
  });
  const auto port = server.server().tcp_relay_port();
  // A record announced larger than any join is not waited for.
  RawConnection big("127.0.0.2", port);
  ASSERT_TRUE(big.send({0x00, 0x06, 0x1a, 0x80}));  // 400,000 bytes to come
  EXPECT_TRUE(big.closed_by_server(std::chrono::seconds(5)));

  // A third unjoined connection from one address closes the oldest of the two before it.
  RawConnection first("127.0.0.3", port);
  RawConnection second("127.0.0.3", port);
  ASSERT_TRUE(first.send({0x00, 0x00}));  // half a length: still opening
  RawConnection third("127.0.0.3", port);
  ASSERT_TRUE(third.connected());
  EXPECT_TRUE(first.closed_by_server(std::chrono::seconds(5)));
  EXPECT_FALSE(second.closed_by_server(std::chrono::milliseconds(100)));
}

// A TLS 1.2 handshake offering only the given suites.
bool tls12_handshake(std::uint16_t port, const char* ciphers) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                            &SSL_CTX_free);
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(context.get(), TLS1_2_VERSION);
  if (SSL_CTX_set_cipher_list(context.get(), ciphers) != 1) return false;
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
  RawConnection connection("127.0.0.1", port);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), &SSL_free);
  SSL_set_fd(ssl.get(), connection.fd());
  const bool done = SSL_connect(ssl.get()) == 1;
  ERR_clear_error();
  return done;
}

TEST(ConnectionLimits, Tls12OffersOnlyAeadSuites) {
  ServerHarness server;
  EXPECT_TRUE(tls12_handshake(server.server().port(),
                              "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256"));
  for (const char* cbc :
       {"ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA",
        "ECDHE-ECDSA-AES256-SHA384:ECDHE-RSA-AES256-SHA384", "AES128-SHA:AES256-SHA"}) {
    EXPECT_FALSE(tls12_handshake(server.server().port(), cbc)) << cbc;
  }
}

TEST(ConnectionLimits, WebSocketUpgradesCountAgainstTheRequestBudget) {
  ServerHarness server([](ServerConfig& c) { c.rate_limit = RateLimit{0.0, 2.0}; });
  EXPECT_EQ(server.get("/v1/sessions/x").status, 200);
  EXPECT_EQ(server.get("/v1/sessions/x").status, 200);
  const Reply upgrade =
      https_request(server.base_url() + "/v1/relay", server.ca_path(), nullptr, "", "",
                    {"Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="});
  EXPECT_EQ(upgrade.status, 429);
  EXPECT_EQ(upgrade.code(), "rate_limited");
}

}  // namespace
}  // namespace ty::server::testing
