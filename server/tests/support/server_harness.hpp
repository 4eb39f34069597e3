#pragma once
// A real tessary-server on 127.0.0.1 (random port, CA made for the run, database in a
// private temp dir), an HTTPS client for it, and test devices that sign like clients.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ty/identity/identity.hpp"
#include "ty/server/server.hpp"
#include "ty/testing/temp_dir.hpp"
#include "ty/testing/tls_test_ca.hpp"

namespace ty::server::testing {

struct Reply {
  long status = 0;  // 0: no answer
  std::string body;
  nlohmann::json json() const;  // parsed body, null when empty or not JSON
  std::string code() const;     // the refusal's "code", empty when none
};

// One HTTPS request to any URL, trusting the CA file; a POST when body is given. With
// a source address (another loopback address such as "127.0.0.2") the request comes
// from there.
Reply https_request(const std::string& url, const std::filesystem::path& ca,
                    const std::string* body, const std::string& authorization = "",
                    const std::string& source_address = "",
                    const std::vector<std::string>& extra_headers = {});

class ServerHarness {
 public:
  // `adjust` may change the configuration before the server starts.
  explicit ServerHarness(const std::function<void(ServerConfig&)>& adjust = {});

  std::string base_url() const;
  const ServerConfig& config() const { return config_; }
  Server& server() { return *server_; }

  // `authorization` is the whole header value, e.g. bearer(ticket).
  Reply get(const std::string& path, const std::string& authorization = "") const;
  Reply post(const std::string& path, const std::string& body,
             const std::string& authorization = "") const;
  Reply post(const std::string& path, const nlohmann::json& body,
             const std::string& authorization = "") const {
    return post(path, body.dump(), authorization);
  }
  // A POST from another loopback address.
  Reply post_from(const std::string& source_address, const std::string& path,
                  const nlohmann::json& body) const;

  // The CA file that the server's certificate chains to.
  const std::filesystem::path& ca_path() const { return ca_.certificate_path(); }

  // Adds an operator account directly in the server's database.
  void add_operator(const std::string& name, const std::string& password) const;
  // Logs the operator in and returns the token (fails the test otherwise).
  std::string login(const std::string& name, const std::string& password) const;

 private:
  ty::testing::TempDir directory_;
  ty::testing::TestCertificateAuthority ca_;
  ServerConfig config_;
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
};

// A device with its own Ed25519 identity, signing bodies as the client does.
class TestDevice {
 public:
  TestDevice();
  const std::string& display_id() const { return identity_.display_id; }
  std::string public_key_hex() const;

  // A fresh presence record as a JSON object (optionally with another timestamp).
  nlohmann::json presence(std::optional<std::uint64_t> timestamp_ms = std::nullopt) const;
  // A fresh signed decision; permissions only for "accept" when given.
  nlohmann::json decision(const std::string& request_id, const std::string& verb,
                          std::optional<nlohmann::json> permissions = std::nullopt,
                          std::optional<std::uint64_t> timestamp_ms = std::nullopt) const;

  const ty::identity::DeviceIdentity& identity() const { return identity_; }

 private:
  ty::identity::DeviceIdentity identity_;
};

std::uint64_t now_ms();

// "Bearer <token>", the Authorization header for an operator token or a relay ticket.
inline std::string bearer(const std::string& token) {
  return "Bearer " + token;
}

// A session opened end to end: device present, operator request, accepted, redeemed.
struct OpenedSession {
  std::string request_id;
  std::string claim_secret;
  std::string session_id;
  std::string client_ticket;
  std::string viewer_ticket;
  nlohmann::json accept_answer;
};

// Registers the device, creates a request (with the operator token when given),
// accepts it with `permissions` and, when `redeem` is set, redeems it.
OpenedSession open_session(const ServerHarness& server, const TestDevice& device,
                           const std::string& operator_token, const nlohmann::json& permissions,
                           bool redeem = true);

}  // namespace ty::server::testing
