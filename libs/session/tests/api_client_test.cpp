// Two API servers under two different CAs in one process: each API client
// reaches the server its own trust covers and no other.
#include "ty/session/api_client.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ty/networking/tls_config.hpp"
#include "ty/session/signal.hpp"
#include "ty/testing/tls_test_ca.hpp"
#include "ty/testing/tls_test_server.hpp"

namespace ty::session {
namespace {

using ty::testing::TestAction;

const std::string kSessionId = "01234567-89ab-4def-8123-456789abcdef";

// A TLS server whose certificate comes from a CA of its own, and an API
// client that trusts that CA alone (besides the system's roots).
struct TrustedServer {
  explicit TrustedServer(const char* ca_name)
      : ca(ca_name), server(ca.issue_server_certificate({"localhost"}, {"127.0.0.1"}, ca_name)) {}

  ApiClient api() const {
    auto file = networking::load_local_ca({ca.certificate_path().string(), {}});
    EXPECT_TRUE(file.has_value());
    auto tls = file ? std::make_shared<const networking::TlsConfig>(*file)
                    : std::make_shared<const networking::TlsConfig>();
    return ApiClient(server.url("", "127.0.0.1"), networking::make_http_access(std::move(tls)));
  }

  ty::testing::TestCertificateAuthority ca;
  ty::testing::TlsTestServer server;
};

TEST(ApiClient, TwoServersUnderTwoCasEachReachedOnlyWithItsOwnTrust) {
  TrustedServer first("First CA");
  TrustedServer second("Second CA");
  const ApiClient to_first = first.api();
  const ApiClient to_second = second.api();
  const std::string open = R"({"found":true,"session":{"open":true}})";

  first.server.push(TestAction::respond(200, open));
  second.server.push(TestAction::respond(200, open));
  EXPECT_EQ(fetch_session_open(to_first, kSessionId), true);
  EXPECT_EQ(fetch_session_open(to_second, kSessionId), true);

  // The other server's certificate is refused before any request is made.
  const ApiClient crossed(to_second.base(), to_first.access());
  const ApiClient crossed_back(to_first.base(), to_second.access());
  EXPECT_EQ(fetch_session_open(crossed, kSessionId).error(), SignalError::Unreachable);
  EXPECT_EQ(fetch_session_open(crossed_back, kSessionId).error(), SignalError::Unreachable);
  EXPECT_EQ(first.server.request_count(), 1u);
  EXPECT_EQ(second.server.request_count(), 1u);
}

}  // namespace
}  // namespace ty::session
