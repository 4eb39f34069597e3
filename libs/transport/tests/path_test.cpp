/*
 * Drives connect_path through its outcomes: a direct link if the ends can reach each other,
 * otherwise a relay over TCP or WebSocket chosen by the address, otherwise a ConnectPathError
 * naming the step that stopped it. connect_both runs two ends at once, and the relays are stubs
 * started by the tests. Part of each outcome is read from captured log text, so a LogCapture must
 * exist before the paths are tried.
 */
#include "ty/transport/path.hpp"

#include <gtest/gtest.h>

#include <future>

#include "relay_test_support.hpp"
#include "tcp_relay_stub.hpp"
#include "ty/transport/relay_address.hpp"
#include "ty/testing/tls_test_ca.hpp"
#include "ws_relay_stub.hpp"

namespace ty::transport {
namespace {

using namespace std::chrono_literals;
using testing::bytes_of;
using testing::receive;

constexpr std::string_view kSession = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
// Used where the direct attempt is meant to fail. It has to run out before the relay is tried, so
// a short limit keeps those tests quick.
const ConnectPathOptions kNoDirect{.direct_limit = 50ms};

std::uint16_t closed_port() {
  std::uint16_t port = 0;
  // The returned listener is not kept, so it is gone when the statement ends. What remains is a
  // port number with nobody listening, and connecting to it fails quickly.
  testing::loopback_listener(&port);
  return port;
}

TEST(ConnectPath, FailureKinds) {
  const std::string dead = "127.0.0.1:" + std::to_string(closed_port());
  struct Case {
    std::string address;
    // A missing ticket and an empty one must lead to the same error.
    std::optional<std::string> ticket;
    ConnectPathError expected;
  };
  // The cases also fix the order of the checks. The dead address without a ticket gives
  // NoRelayTicket and not TcpRelayFailed, so the ticket is looked at before the relay is dialled.
  // An address of spaces counts as blank, while "relay.example", with neither scheme nor port, is
  // invalid.
  const std::vector<Case> cases = {
      {"  ", "ticket", ConnectPathError::RelayUrlBlank},
      {"tcp://" + dead, std::nullopt, ConnectPathError::NoRelayTicket},
      {"tcp://" + dead, "", ConnectPathError::NoRelayTicket},
      {"relay.example", "ticket", ConnectPathError::RelayAddressInvalid},
      {"tcp://" + dead, "ticket", ConnectPathError::TcpRelayFailed},
      // A scheme in capital letters is not a WebSocket address.
      {"WS://" + dead, "ticket", ConnectPathError::TcpRelayFailed},
      {"ws://" + dead + "/v1/relay", "ticket", ConnectPathError::WsRelayFailed},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so the message looked for below must come from this case and
    // not from an earlier one.
    testing::LogCapture logs;
    // connect_path takes the listener by move, so each case needs its own.
    auto listener = open_loopback_listener();
    ASSERT_TRUE(listener);
    auto result = connect_path(std::move(*listener), c.address, kSession, 1, {}, c.ticket,
                               std::make_shared<const networking::TlsConfig>(), kNoDirect);
    ASSERT_FALSE(result) << c.address;
    EXPECT_EQ(result.error(), c.expected) << c.address;
    // Expected even for a blank address or a missing ticket: the direct attempt comes first, and
    // the relay settings are judged only after it has failed.
    EXPECT_NE(logs.network_log().find("P2P başarısız; relay deneniyor"), std::string::npos);
  }
}

TEST(ConnectPath, FailureTextsAreTheLoggedReasons) {
  // The texts are compared in full, so rewording one in the code means changing it here too.
  const std::pair<ConnectPathError, std::string_view> texts[] = {
      {ConnectPathError::RelayUrlBlank, "relay_url boş; signaling HTTP zarfları kullanılacak"},
      {ConnectPathError::NoRelayTicket, "relay bileti yok"},
      {ConnectPathError::WsRelayFailed, "ws relay bağlantısı başarısız"},
      {ConnectPathError::RelayAddressInvalid, "relay adresi geçersiz"},
      {ConnectPathError::TcpRelayFailed, "relay bağlantısı başarısız"},
  };
  for (const auto& [error, text] : texts) EXPECT_EQ(to_text(error), text);
}

// Runs connect_path for both ends at once, each with the other's candidates.
std::pair<std::expected<ConnectedPath, ConnectPathError>,
          std::expected<ConnectedPath, ConnectPathError>>
connect_both(const std::string& relay, std::shared_ptr<const networking::TlsConfig> tls,
             bool direct) {
  auto client_offer = prepare_local_offer(kSession, 1);
  auto viewer_offer = prepare_local_offer(kSession, 2);
  std::vector<PeerCandidate> client_candidates;
  std::vector<PeerCandidate> viewer_candidates;
  // When direct is false both lists stay empty. Neither end dials the other, so both must go on to
  // the relay.
  if (direct) {
    // Loopback replaces the offered host, which may be an address of a network interface. The port
    // is read here, before the listener is moved into connect_path.
    client_candidates = {
        {"127.0.0.1", client_offer->bundle.candidates[0].port, CandidateKind::Host}};
    viewer_candidates = {
        {"127.0.0.1", viewer_offer->bundle.candidates[0].port, CandidateKind::Host}};
  }
  const ConnectPathOptions options = direct ? ConnectPathOptions{} : kNoDirect;
  // The task uses the offers, candidates and options by reference; the get() at the end waits for
  // it while they are still alive.
  auto viewer = std::async(std::launch::async, [&] {
    return connect_path(std::move(viewer_offer->listener), relay, kSession, 2, client_candidates,
                        std::optional<std::string>("ticket"), tls, options);
  });
  auto client = connect_path(std::move(client_offer->listener), relay, kSession, 1,
                             viewer_candidates, std::optional<std::string>("ticket"), tls, options);
  return {std::move(client), viewer.get()};
}

void expect_carries(Transport& a, Transport& b) {
  // Both directions are sent before either is read, so a path that carries data one way only does
  // not pass.
  ASSERT_TRUE(transport_send(a, 2, bytes_of("there")));
  ASSERT_TRUE(transport_send(b, 3, bytes_of("back")));
  EXPECT_EQ(receive(b, 1).size(), 1u);
  EXPECT_EQ(receive(a, 1).size(), 1u);
}

TEST(ConnectPath, DirectLinkComesFirst) {
  testing::LogCapture logs;
  // No relay stub is started and the address is just a placeholder on port 1. The test can pass
  // only through the direct link.
  auto [client, viewer] =
      connect_both("tcp://127.0.0.1:1", std::make_shared<const networking::TlsConfig>(), true);
  ASSERT_TRUE(client) << to_text(client.error());
  ASSERT_TRUE(viewer) << to_text(viewer.error());
  EXPECT_EQ(client->path, TransportPath::Direct);
  EXPECT_EQ(client->transport->kind(), TransportKind::Direct);
  expect_carries(*client->transport, *viewer->transport);
  EXPECT_NE(logs.network_log().find("P2P bağlantısı kuruldu"), std::string::npos);
}

TEST(ConnectPath, TcpRelayWhenTheDirectAttemptFails) {
  testing::LogCapture logs;
  testing::TcpRelayStub relay;
  // The slash after the port is deliberate: a tcp address that ends in one must still connect.
  auto [client, viewer] = connect_both("tcp://" + relay.address() + "/",
                                       std::make_shared<const networking::TlsConfig>(), false);
  ASSERT_TRUE(client) << to_text(client.error());
  ASSERT_TRUE(viewer) << to_text(viewer.error());
  EXPECT_EQ(client->path, TransportPath::Relay);
  EXPECT_EQ(client->transport->kind(), TransportKind::TcpRelay);
  expect_carries(*client->transport, *viewer->transport);
  EXPECT_NE(logs.network_log().find("relay fallback bağlandı"), std::string::npos);
}

TEST(ConnectPath, WebSocketRelayForAWssAddress) {
  ty::testing::TestCertificateAuthority ca;
  auto credentials = ca.issue_server_certificate();
  // The client side trusts the test authority that issued the relay's certificate; without this
  // the TLS handshake with the stub could not be verified.
  auto tls = std::make_shared<networking::TlsConfig>(
      networking::LocalCaFile{ca.certificate_path(), ca.certificate_pem(), false});
  // The stub gets a pointer to the credentials, which are declared earlier and therefore outlive
  // it.
  testing::WsRelayStub relay(&credentials);
  testing::LogCapture logs;
  // The query string carries a marker word, so the log can be searched for it once the relay has
  // connected.
  auto [client, viewer] = connect_both(relay.url() + "?token=secret", tls, false);
  ASSERT_TRUE(client) << to_text(client.error());
  ASSERT_TRUE(viewer) << to_text(viewer.error());
  EXPECT_EQ(client->transport->kind(), TransportKind::WsRelay);
  expect_carries(*client->transport, *viewer->transport);
  const std::string log = logs.network_log();
  EXPECT_NE(log.find("ws relay bağlandı"), std::string::npos);
  EXPECT_EQ(log.find("secret"), std::string::npos);  // no query string in the log
}

}  // namespace
}  // namespace ty::transport
