// asio client contexts built from the shared trust anchors, as the WebSocket
// link makes them.
#include <utility>  // before asio under g++ 12

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>

#include "ty/networking/tls_config.hpp"
#include "ty/testing/tls_test_ca.hpp"
#include "ty/testing/tls_test_server.hpp"

namespace ty::networking {
namespace {

namespace asio = boost::asio;

// Connects to 127.0.0.1:port and runs a TLS handshake that expects `host`.
bool handshake(const TlsConfig& config, std::uint16_t port, std::string_view host) {
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  if (!config.configure_client_context(ctx.native_handle())) return false;
  asio::ssl::stream<asio::ip::tcp::socket> stream(io, ctx);
  if (!set_peer_host(stream.native_handle(), host)) return false;

  boost::system::error_code error;
  stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, error);
  if (error) return false;
  stream.handshake(asio::ssl::stream_base::client, error);
  const bool verified = !error;
  if (verified) stream.shutdown(error);  // the outcome of the close does not matter
  return verified;
}

TEST(TlsContext, VerifiesChainAndHostAgainstTheSameAnchors) {
  ty::testing::TestCertificateAuthority ca;
  ty::testing::TlsTestServer server(
      ca.issue_server_certificate({"localhost"}, {"127.0.0.1", "::1"}));
  const TlsConfig trusting(LocalCaFile{ca.certificate_path(), ca.certificate_pem(), true});
  const TlsConfig roots_only;

  struct Case {
    const char* name;
    const TlsConfig& config;
    const char* host;
    bool ok;
  };
  const Case cases[] = {
      {"host name", trusting, "localhost", true},
      {"IPv4 address", trusting, "127.0.0.1", true},
      {"IPv6 address in brackets", trusting, "[::1]", true},
      {"name not in the certificate", trusting, "other.test", false},
      {"address not in the certificate", trusting, "127.0.0.2", false},
      {"CA not trusted", roots_only, "localhost", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(handshake(c.config, server.port(), c.host), c.ok);
  }
}

}  // namespace
}  // namespace ty::networking
