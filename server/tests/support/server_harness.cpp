/*
 * Lets tests exercise a server through its HTTP endpoints and the bodies clients send to them. All
 * requests go through one libcurl helper, which returns a status and body and never reports
 * transport errors separately. The harness constructor issues a certificate, starts the server and
 * keeps the port it got, from which later request URLs are built. Device bodies are signed with
 * the device's own identity, and the session helper chains presence, request, acceptance and
 * redemption, feeding ids and secrets from each reply into the next call.
 */
#include "support/server_harness.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "ty/crypto/crypto.hpp"
#include "ty/identity/presence.hpp"
#include "ty/protocol/signed_text.hpp"
#include "ty/core/time.hpp"

namespace ty::server::testing {
namespace {

// libcurl may call this several times for one response, so the data is appended. Returning any
// count other than the one offered would make libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

// Each call uses its own curl handle, so no connection, cookie or option carries over from one
// request to the next.
Reply https_request(const std::string& url, const std::filesystem::path& ca,
                    const std::string* body, const std::string& authorization,
                    const std::string& source_address,
                    const std::vector<std::string>& extra_headers) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return {};
  Reply reply;
  curl_slist* headers = nullptr;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  // The limit covers the whole transfer, connecting included; a request that runs past 15 seconds
  // ends with status 0.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 15000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  if (body != nullptr) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    // libcurl keeps this pointer without copying, so the body must outlive the perform call.
    // Setting the option also turns the request into a POST. The explicit size below lets a body
    // contain zero bytes, where libcurl would otherwise stop at the first one.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  if (!authorization.empty()) {
    headers = curl_slist_append(headers, ("Authorization: " + authorization).c_str());
  }
  // The append returns the list's head, which must be kept: it is null before the first header.
  for (const auto& header : extra_headers) headers = curl_slist_append(headers, header.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (!source_address.empty()) curl_easy_setopt(curl, CURLOPT_INTERFACE, source_address.c_str());
  // On failure the status stays 0, though the body may already hold part of a response.
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  }
  // The handle only refers to the header list, so it is freed after the transfer and not before.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

nlohmann::json Reply::json() const {
  // Text that does not parse gives a discarded value instead of an exception; is_object() is false
  // for it, which code() and login() rely on.
  return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
}

std::string Reply::code() const {
  const auto parsed = json();
  if (parsed.is_object() && parsed.contains("code") && parsed["code"].is_string()) {
    return parsed["code"].get<std::string>();
  }
  return {};
}

ServerHarness::ServerHarness(const std::function<void(ServerConfig&)>& adjust) {
  const auto credentials = ca_.issue_server_certificate();
  config_.listen_address = "127.0.0.1";
  // Port 0 lets the system pick a free port, so harnesses can run side by side. The port in use is
  // the one start() returns, kept in port_; config_.port is not updated.
  config_.port = 0;
  config_.cert_path = credentials.certificate_path;
  config_.key_path = credentials.private_key_path;
  config_.db_path = directory_.path() / "server.db";
  config_.worker_threads = 2;
  config_.scrypt_log2_n = 10;  // cheap hashes: the tests are about the rules, not the cost
  // Runs after the defaults, so it can override any of them, and before the server is built from
  // the result.
  if (adjust) adjust(config_);
  server_ = std::make_unique<Server>(config_);
  auto port = server_->start();
  if (!port) throw std::runtime_error("server start: " + port.error().message);
  port_ = *port;
}

std::string ServerHarness::base_url() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

Reply ServerHarness::get(const std::string& path, const std::string& authorization) const {
  return https_request(base_url() + path, ca_.certificate_path(), nullptr, authorization);
}

Reply ServerHarness::post(const std::string& path, const std::string& body,
                          const std::string& authorization) const {
  return https_request(base_url() + path, ca_.certificate_path(), &body, authorization);
}

Reply ServerHarness::post_from(const std::string& source_address, const std::string& path,
                               const nlohmann::json& body) const {
  const std::string text = body.dump();
  return https_request(base_url() + path, ca_.certificate_path(), &text, "", source_address);
}

void ServerHarness::add_operator(const std::string& name, const std::string& password) const {
  // The qualified name is needed: inside this method a plain add_operator would find the member
  // itself. The scrypt cost is the one in the server's configuration.
  auto added = ty::server::add_operator(config_.db_path, name, password, config_.scrypt_log2_n);
  if (!added) throw std::runtime_error("add_operator: " + added.error().message);
}

std::string ServerHarness::login(const std::string& name, const std::string& password) const {
  const Reply reply =
      post("/v1/auth/login", nlohmann::json{{"username", name}, {"password", password}});
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used here. The
  // code therefore continues after a refusal and returns an empty token if the reply has none.
  EXPECT_EQ(reply.status, 200) << reply.body;
  const auto parsed = reply.json();
  return parsed.is_object() ? parsed.value("token", "") : "";
}

std::uint64_t now_ms() {
  return ty::core::unix_millis();
}

TestDevice::TestDevice() : identity_(ty::identity::generate_identity()) {}

std::string TestDevice::public_key_hex() const {
  return ty::identity::verifying_key_hex(identity_);
}

nlohmann::json TestDevice::presence(std::optional<std::uint64_t> timestamp_ms) const {
  const auto record =
      ty::identity::sign_presence(identity_, "Test PC", "linux", timestamp_ms.value_or(now_ms()));
  return nlohmann::json::parse(ty::identity::serialize_presence_record(record));
}

nlohmann::json TestDevice::decision(const std::string& request_id, const std::string& verb,
                                    std::optional<nlohmann::json> permissions,
                                    std::optional<std::uint64_t> timestamp_ms) const {
  // Taken once, so that the signed text and the body carry the same time.
  const std::uint64_t when = timestamp_ms.value_or(now_ms());
  std::array<std::uint8_t, 16> nonce{};
  ty::crypto::fill_random(nonce);
  const std::string nonce_hex = ty::core::encode_hex(nonce);
  const std::string key_hex = public_key_hex();
  // The signature covers exactly these values, so the body below must repeat them unchanged. For
  // example, the 16 nonce bytes are signed and sent as the same 32 hex digits.
  const std::string text = ty::protocol::decision_signing_string(display_id(), key_hex, request_id,
                                                                 verb, when, nonce_hex);
  nlohmann::json body = {
      {"decision", verb},
      {"displayId", display_id()},
      {"nonceHex", nonce_hex},
      {"publicKeyHex", key_hex},
      {"requestId", request_id},
      {"signatureHex", ty::core::encode_hex(ty::identity::sign_message(identity_, text))},
      {"timestampUnixMs", when}};
  // Without permissions the key is left out entirely, not sent as null.
  if (permissions) body["permissions"] = *permissions;
  return body;
}

OpenedSession open_session(const ServerHarness& server, const TestDevice& device,
                           const std::string& operator_token, const nlohmann::json& permissions,
                           bool redeem) {
  OpenedSession opened;
  // Presence comes first, so the device is announced before a request names its display id.
  EXPECT_EQ(server.post("/v1/devices/presence", device.presence()).status, 200);
  nlohmann::json create = {{"displayId", device.display_id()}, {"viewerLabel", "Operator"}};
  // The operator token goes both in the body and in the Authorization header; without one, neither
  // is sent.
  if (!operator_token.empty()) create["operatorToken"] = operator_token;
  const Reply created = server.post("/v1/signaling/requests", create.dump(),
                                    operator_token.empty() ? "" : "Bearer " + operator_token);
  EXPECT_EQ(created.status, 200) << created.body;
  opened.request_id = created.json().value("requestId", "");
  opened.claim_secret = created.json().value("claimSecret", "");

  const Reply accepted = server.post("/v1/signaling/respond",
                                     device.decision(opened.request_id, "accept", permissions));
  EXPECT_EQ(accepted.status, 200) << accepted.body;
  opened.accept_answer = accepted.json();
  opened.session_id = opened.accept_answer.value("sessionId", "");
  opened.client_ticket = opened.accept_answer.value("relayTicket", "");
  // Stopping here leaves viewer_ticket empty and the session token unfetched, so a test can redeem
  // by itself with request_id and claim_secret.
  if (!redeem) return opened;

  // The session token is handed out by polling the request with its claim secret, and redeeming
  // needs it.
  const Reply polled =
      server.get("/v1/signaling/requests/" + opened.request_id + "?claim=" + opened.claim_secret);
  const auto token = polled.json().value("sessionToken", "");
  const Reply redeemed =
      server.post("/v1/sessions/redeem", nlohmann::json{{"requestId", opened.request_id},
                                                        {"token", token},
                                                        {"viewerPublicHex", std::string(64, 'a')}});
  EXPECT_EQ(redeemed.status, 200) << redeemed.body;
  opened.viewer_ticket = redeemed.json().value("relayTicket", "");
  return opened;
}

}  // namespace ty::server::testing
