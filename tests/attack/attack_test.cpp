// Attacks on the real tessary-server program over loopback, each bounded in count and
// time, with what must hold while and after they run. The attacker uses loopback
// addresses other than 127.0.0.1 where the attack is about other people's traffic.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "server_process.hpp"
#include "support/server_harness.hpp"
#include "ty/core/hex.hpp"
#include "ty/crypto/crypto.hpp"
#include "ty/identity/identity.hpp"
#include "ty/protocol/signed_text.hpp"
#include "ty/server/server.hpp"

namespace ty::attack {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using server::testing::Reply;

constexpr std::uint64_t kMiB = 1024 * 1024;

// A plain TCP connection from a chosen loopback address; closed with the object.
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
  void send(const std::vector<std::uint8_t>& bytes) const {
    (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// A TLS connection that sends one request and then reads only the first bytes of the
// answer, with a receive buffer kept small: the rest of a large answer stays with the
// server. Trusts any certificate (only the server's holding on matters here).
class StalledReader {
 public:
  StalledReader(std::uint16_t port, const std::string& request) {
    static SSL_CTX* const context = SSL_CTX_new(TLS_client_method());
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) return;
    ssl_ = SSL_new(context);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) return;
    if (SSL_write(ssl_, request.data(), static_cast<int>(request.size())) <= 0) return;
    std::array<char, 12> head{};  // "HTTP/1.1 200"
    if (SSL_read(ssl_, head.data(), static_cast<int>(head.size())) ==
        static_cast<int>(head.size())) {
      status_ = std::atoi(head.data() + 9);
    }
  }
  ~StalledReader() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  StalledReader(const StalledReader&) = delete;
  StalledReader& operator=(const StalledReader&) = delete;
  int status() const { return status_; }

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  int status_ = 0;
};

// The n-th attacker address: 127.0.<block>.x, never 127.0.0.1.
std::string attacker_address(int block, int n) {
  return "127.0." + std::to_string(block) + "." + std::to_string(2 + n % 250);
}

struct Lookups {
  int answered = 0;
  std::vector<double> millis;
  double median() const {
    if (millis.empty()) return 0;
    auto sorted = millis;
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 2];
  }
};

// `count` directory look-ups from 127.0.0.1, one fresh HTTPS connection each.
Lookups run_lookups(const ServerProcess& server, int count) {
  Lookups result;
  const std::string body = json{{"displayId", "123 456 789"}}.dump();
  for (int i = 0; i < count; ++i) {
    const auto started = Clock::now();
    const Reply reply = server::testing::https_request(server.base_url() + "/v1/devices/lookup",
                                                       server.ca_path(), &body);
    result.millis.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    if (reply.status == 200) ++result.answered;
  }
  return result;
}

Reply login(const ServerProcess& server, const std::string& from, const std::string& name,
            const std::string& password) {
  const std::string body = json{{"password", password}, {"username", name}}.dump();
  return server::testing::https_request(server.base_url() + "/v1/auth/login", server.ca_path(),
                                        &body, "", from);
}

std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> data(bytes);
  ty::crypto::fill_random(data);
  return ty::core::encode_hex(data);
}

// An envelope as an end posts it; the server never opens the sealed bytes.
std::string envelope_body(const std::string& direction, std::uint64_t seq,
                          const std::string& ciphertext_hex) {
  return json{{"ciphertextHex", ciphertext_hex},
              {"direction", direction},
              {"nonceHex", random_hex(12)},
              {"seq", seq}}
      .dump();
}

// The client's signed handshake for `key_hex`, by `device`.
std::string handshake_body(const server::testing::TestDevice& device, const std::string& session_id,
                           const std::string& key_hex) {
  const std::uint64_t now = server::testing::now_ms();
  const std::string nonce = random_hex(16);
  const std::string signed_text =
      ty::protocol::handshake_transcript(session_id, key_hex, now, nonce);
  return json{{"sessionId", session_id},
              {"ephemeralPublicHex", key_hex},
              {"timestampUnixMs", now},
              {"nonceHex", nonce},
              {"signatureHex",
               ty::core::encode_hex(ty::identity::sign_message(device.identity(), signed_text))}}
      .dump();
}

struct Session {
  std::string id;
  std::string client_ticket;
  std::string viewer_ticket;
};

// A device present, a request made for it, accepted and redeemed, all from 127.0.0.1.
Session open_session(const ServerProcess& server, const server::testing::TestDevice& device,
                     const std::string& viewer_key_hex) {
  auto post = [&](const std::string& path, const json& body) {
    const std::string text = body.dump();
    return server::testing::https_request(server.base_url() + path, server.ca_path(), &text);
  };
  EXPECT_EQ(post("/v1/devices/presence", device.presence()).status, 200);
  const Reply created = post("/v1/signaling/requests",
                             json{{"displayId", device.display_id()}, {"viewerLabel", "Operator"}});
  const std::string request_id = created.json().value("requestId", "");
  const std::string claim = created.json().value("claimSecret", "");
  const Reply accepted = post("/v1/signaling/respond", device.decision(request_id, "accept"));
  EXPECT_EQ(accepted.status, 200) << accepted.body;
  const Reply polled = server::testing::https_request(
      server.base_url() + "/v1/signaling/requests/" + request_id + "?claim=" + claim,
      server.ca_path(), nullptr);
  const Reply redeemed =
      post("/v1/sessions/redeem", json{{"requestId", request_id},
                                       {"token", polled.json().value("sessionToken", "")},
                                       {"viewerPublicHex", viewer_key_hex}});
  EXPECT_EQ(redeemed.status, 200) << redeemed.body;
  return Session{accepted.json().value("sessionId", ""), accepted.json().value("relayTicket", ""),
                 redeemed.json().value("relayTicket", "")};
}

TEST(Attack, AStrangerWithTheSessionIdIsRefusedWhileTheSessionCompletes) {
  ServerProcess server;
  const server::testing::TestDevice device;
  const std::string viewer_key = random_hex(32);
  const Session session = open_session(server, device, viewer_key);
  ASSERT_FALSE(session.id.empty());
  const std::string url = server.base_url() + "/v1/sessions/" + session.id;
  const auto memory_before = server.resident_bytes();

  // The stranger knows the id (from a log or a direct-link hello) but holds no ticket:
  // it sends none, a made-up one, or one of its own session on the same server.
  const server::testing::TestDevice own_device;
  const Session own = open_session(server, own_device, random_hex(32));
  const std::vector<std::string> credentials = {
      "", "Bearer " + random_hex(32), "Bearer " + own.client_ticket, "Bearer " + own.viewer_ticket};
  int tried = 0;
  int refused = 0;
  auto stranger = [&](const std::string& target, const std::string* body) {
    const Reply reply = server::testing::https_request(url + target, server.ca_path(), body,
                                                       credentials[tried % credentials.size()],
                                                       attacker_address(5, tried % 20));
    ++tried;
    if (reply.status == 401) ++refused;
  };
  const auto started = Clock::now();
  // Junk at sequence 1 in both directions, ahead of the ends' own confirmations.
  for (const char* direction : {"client", "viewer"}) {
    for (int i = 0; i < 4; ++i) {
      const std::string junk = envelope_body(direction, 1, random_hex(40));
      stranger("/envelopes", &junk);
    }
  }
  // A handshake with a key of the stranger's (signed by the wrong device, as it must be).
  const std::string forged = handshake_body(own_device, session.id, random_hex(32));
  for (int i = 0; i < 4; ++i) stranger("/handshake", &forged);
  // Events to use up the session's quota.
  const std::string event = json{{"action", "file.transfer"}, {"detail", "x"}}.dump();
  for (int i = 0; i < 300; ++i) stranger("/events", &event);
  // The largest envelopes, to fill the database.
  for (std::uint64_t seq = 2; seq < 62; ++seq) {
    const std::string large = envelope_body("client", seq, random_hex(350000));
    stranger("/envelopes", &large);
  }
  // Reads of the handshake keys and of envelope pages.
  for (int i = 0; i < 20; ++i) {
    stranger("/handshake", nullptr);
    stranger("/envelopes?direction=client&after=0", nullptr);
  }
  const double attack_seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::uintmax_t database_bytes = 0;
  for (const char* suffix : {"", "-wal"}) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(server.db_path().string() + suffix, ec);
    if (!ec) database_bytes += size;
  }
  std::printf("stranger: %d of %d requests refused in %.1f s; database with its log %llu KiB\n",
              refused, tried, attack_seconds,
              static_cast<unsigned long long>(database_bytes / 1024));
  EXPECT_EQ(refused, tried);
  // The 60 largest envelopes alone would have been 40 MiB.
  EXPECT_LT(database_bytes, 4 * kMiB);
  EXPECT_LT(server.resident_bytes(), memory_before + 64 * kMiB);

  // The session's own ends complete their channel as if nothing had happened.
  const std::string as_client = "Bearer " + session.client_ticket;
  const std::string as_viewer = "Bearer " + session.viewer_ticket;
  auto request = [&](const std::string& target, const std::string* body,
                     const std::string& authorization) {
    return server::testing::https_request(url + target, server.ca_path(), body, authorization);
  };
  const std::string client_key = random_hex(32);
  const std::string handshake = handshake_body(device, session.id, client_key);
  ASSERT_EQ(request("/handshake", &handshake, as_client).status, 200);
  EXPECT_EQ(request("/handshake", nullptr, as_viewer).json(),
            (json{{"clientPublicHex", client_key}, {"viewerPublicHex", viewer_key}}));
  const std::string client_ready = random_hex(29);
  const std::string viewer_ready = random_hex(29);
  const std::string client_post = envelope_body("client", 1, client_ready);
  const std::string viewer_post = envelope_body("viewer", 1, viewer_ready);
  ASSERT_EQ(request("/envelopes", &client_post, as_client).status, 200);
  ASSERT_EQ(request("/envelopes", &viewer_post, as_viewer).status, 200);
  const json at_viewer = request("/envelopes?direction=client&after=0", nullptr, as_viewer).json();
  const json at_client = request("/envelopes?direction=viewer&after=0", nullptr, as_client).json();
  ASSERT_EQ(at_viewer["envelopes"].size(), 1u);
  ASSERT_EQ(at_client["envelopes"].size(), 1u);
  EXPECT_EQ(at_viewer["envelopes"][0]["ciphertextHex"], client_ready);
  EXPECT_EQ(at_client["envelopes"][0]["ciphertextHex"], viewer_ready);
  EXPECT_EQ(request("/events", &event, as_client).status, 200);
  const std::string end = json{{"relayTicket", session.viewer_ticket}}.dump();
  EXPECT_EQ(request("/end", &end, "").status, 200);
}

TEST(Attack, UnreadEnvelopePagesStayWithinTheBudgetAndGoAtTheReplyDeadline) {
  // A budget of 24 MiB holds five pages of about 4.2 MB.
  ServerProcess server(
      {"--set", "reply_timeout_seconds=2", "--set", "reply_budget_bytes=25165824"});
  const server::testing::TestDevice device;
  const Session session = open_session(server, device, random_hex(32));
  const std::string url = server.base_url() + "/v1/sessions/" + session.id;
  for (std::uint64_t seq = 1; seq <= 7; ++seq) {
    const std::string large = envelope_body("client", seq, random_hex(350000));
    ASSERT_EQ(server::testing::https_request(url + "/envelopes", server.ca_path(), &large,
                                             "Bearer " + session.client_ticket)
                  .status,
              200);
  }
  const auto memory_before = server.resident_bytes();
  const auto descriptors_before = server.open_descriptors();

  // One of the session's own ends asks for the page again and again and never reads it.
  const std::string request = "GET /v1/sessions/" + session.id +
                              "/envelopes?direction=client&after=0 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Authorization: Bearer " +
                              session.viewer_ticket + "\r\n\r\n";
  std::vector<std::unique_ptr<StalledReader>> readers;
  int held = 0;
  int refused = 0;
  for (int i = 0; i < 60; ++i) {
    readers.push_back(std::make_unique<StalledReader>(server.port(), request));
    if (readers.back()->status() == 200) ++held;
    if (readers.back()->status() == 503) ++refused;
  }
  const auto memory_during = server.resident_bytes();
  std::printf("60 unread pages: %d held, %d refused; memory %llu -> %llu MiB\n", held, refused,
              static_cast<unsigned long long>(memory_before / kMiB),
              static_cast<unsigned long long>(memory_during / kMiB));
  // Answers the kernel took whole free their share of the budget, so more than five
  // may be answered; the server's own memory is what stays bounded.
  EXPECT_GT(refused, 0);
  EXPECT_EQ(held + refused, 60);
  EXPECT_LT(memory_during, memory_before + 96 * kMiB);  // unbounded, 60 pages pin 250 MB

  // Past the reply deadline the held answers are dropped with their connections, and
  // the budget is free for whoever reads.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (server.open_descriptors() > descriptors_before + 2 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_LE(server.open_descriptors(), descriptors_before + 2);
  const Reply read =
      server::testing::https_request(url + "/envelopes?direction=client&after=0", server.ca_path(),
                                     nullptr, "Bearer " + session.viewer_ticket);
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.json()["envelopes"].size(), 6u);
}

TEST(Attack, ElevenHundredIdleConnectionsLeaveLookupsAnsweredAndTheLogSmall) {
  ServerProcess server;
  const auto log_before = server.log_bytes();
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 1100; ++i) {
    idle.push_back(std::make_unique<RawConnection>(attacker_address(1, i % 11), server.port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  const Lookups lookups = run_lookups(server, 13);
  std::printf("lookups during 1,100 idle connections: %d of 13 answered, median %.1f ms\n",
              lookups.answered, lookups.median());
  EXPECT_EQ(lookups.answered, 13);
  // Refusals and closings are logged at a bounded rate, not one line per connection.
  EXPECT_LT(server.log_bytes() - log_before, kMiB);
}

TEST(Attack, ThreeThousandTcpRelayConnectionsKeepMemoryDescriptorsAndCpuBounded) {
  // As on a machine with the common limit of 1,024 open files.
  ServerProcess server({}, 1024);
  const auto memory_before = server.resident_bytes();
  {
    std::vector<std::unique_ptr<RawConnection>> flood;
    for (int i = 0; i < 3000; ++i) {
      flood.push_back(
          std::make_unique<RawConnection>(attacker_address(2, i % 60), server.tcp_relay_port()));
      // Half announce a record of 400,000 bytes, half one of a join's size, and none
      // sends anything more.
      if (!flood.back()->connected()) continue;
      if (i % 2 == 0) {
        flood.back()->send({0x00, 0x06, 0x1a, 0x80});
      } else {
        flood.back()->send({0x00, 0x00, 0x01, 0x00});
      }
    }
    const Lookups lookups = run_lookups(server, 13);
    const auto memory_during = server.resident_bytes();
    std::printf(
        "during 3,000 relay connections: %d of 13 lookups answered (median %.1f ms), "
        "memory %llu -> %llu MiB, %zu descriptors\n",
        lookups.answered, lookups.median(), static_cast<unsigned long long>(memory_before / kMiB),
        static_cast<unsigned long long>(memory_during / kMiB), server.open_descriptors());
    EXPECT_EQ(lookups.answered, 13);
    EXPECT_LT(memory_during, memory_before + 64 * kMiB);
    EXPECT_LT(server.open_descriptors(), 1024u);
    // Nothing spins while the flood holds its connections: CPU time over one second.
    const double cpu_before = server.cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LT(server.cpu_seconds() - cpu_before, 0.3);
  }
  // Once the attacker lets go, the descriptors come back.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (server.open_descriptors() > 64 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LE(server.open_descriptors(), 64u);
  EXPECT_LT(server.resident_bytes(), memory_before + 64 * kMiB);
}

TEST(Attack, ALoginFloodLeavesLookupsFast) {
  ServerProcess server;  // the default password cost
  const Lookups quiet = run_lookups(server, 13);
  std::atomic<bool> flooding{true};
  std::atomic<int> attempts{0};
  std::vector<std::jthread> attackers;
  for (int i = 0; i < 16; ++i) {
    attackers.emplace_back([&, i] {
      const std::string from = attacker_address(3, i);
      for (int n = 0; flooding; ++n) {
        login(server, from, "guess-" + std::to_string(i) + "-" + std::to_string(n), "password");
        ++attempts;
      }
    });
  }
  const Lookups flooded = run_lookups(server, 13);
  flooding = false;
  attackers.clear();
  std::printf("lookups: median %.1f ms quiet, %.1f ms during a flood of %d logins\n",
              quiet.median(), flooded.median(), attempts.load());
  EXPECT_EQ(flooded.answered, 13);
  // Hashing runs on threads of its own, with a global bound: lookups are not queued
  // behind it (before, the median went from 3 ms to 2.6 s).
  EXPECT_LT(flooded.median(), std::max(10 * quiet.median(), 250.0));
}

TEST(Attack, GuessingPasswordsLocksOutNobodyElseAndNamesAnswerAlike) {
  ServerProcess server({"--set", "scrypt_log2_n=14"});
  ASSERT_TRUE(server::add_operator(server.db_path(), "ayse", "right", 14));
  const std::string attacker = attacker_address(4, 0);
  for (int i = 0; i < 8; ++i) {
    const auto started = Clock::now();
    const Reply real = login(server, attacker, "ayse", "guess" + std::to_string(i));
    const auto between = Clock::now();
    const Reply unknown = login(server, attacker, "ghost", "guess" + std::to_string(i));
    const auto done = Clock::now();
    std::printf("attempt %d: real name %d in %.1f ms, unknown name %d in %.1f ms\n", i + 1,
                static_cast<int>(real.status),
                std::chrono::duration<double, std::milli>(between - started).count(),
                static_cast<int>(unknown.status),
                std::chrono::duration<double, std::milli>(done - between).count());
    EXPECT_TRUE(real.status == 401 || real.status == 429) << real.status;
    EXPECT_EQ(unknown.status, real.status) << i;
    EXPECT_EQ(unknown.body, real.body) << i;
  }
  // The attacker's address now waits; the operator at another address does not.
  EXPECT_EQ(login(server, attacker, "ayse", "right").status, 429);
  EXPECT_EQ(login(server, "127.0.0.1", "ayse", "right").status, 200);
}

}  // namespace
}  // namespace ty::attack
