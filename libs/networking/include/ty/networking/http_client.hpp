#pragma once
// The HTTP/1.1 client (libcurl over OpenSSL). The program builds one at
// start-up and hands it to every call that speaks to the server: connections
// are reused across requests and threads, each connection attempt may take
// 5 s and each wait for data 10 s.
//
// Outcomes: an answer below 400 is a success; an answer of 400 or more is an
// error of kind Status carrying the answer; no answer at all (name resolution,
// connection, TLS, time-out, an unusable or refused URL) is kind Transport.
// Plain http:// is allowed only for loopback hosts (127.0.0.0/8, ::1,
// localhost); any other plain URL is a transport failure.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ty/networking/tls_config.hpp"

namespace ty::networking {

struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;
};

enum class HttpErrorKind : std::uint8_t { Status, Transport };

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Transport;
  // The answer, for kind Status.
  HttpResponse response;
  // Display text. Never holds a URL's query string or a request header.
  std::string message;

  [[nodiscard]] bool is_transport() const { return kind == HttpErrorKind::Transport; }
  bool is_status() const { return kind == HttpErrorKind::Status; }
};

using HttpResult = std::expected<HttpResponse, HttpError>;

struct HttpClientSettings {
  std::chrono::milliseconds connect_timeout{5000};
  // Longest silence while waiting for data from the server, once connected.
  std::chrono::milliseconds read_timeout{10000};
  int max_redirects = 5;
};

class HttpClient {
 public:
  explicit HttpClient(std::shared_ptr<const TlsConfig> tls, HttpClientSettings settings = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Safe to call from many threads at once. `bearer_token`, when given,
  // becomes "Authorization: Bearer <token>"; it is not sent on a redirect.
  HttpResult get(std::string_view url,
                 std::optional<std::string_view> bearer_token = std::nullopt) const;
  // POSTs `json` with "Content-Type: application/json".
  HttpResult post_json(std::string_view url, std::string_view json,
                       std::optional<std::string_view> bearer_token = std::nullopt) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An HTTP client together with the TLS trust it was built with, so that the
// links a session opens beside its API calls (the WebSocket relay) trust the
// same certificates. Copies share both.
struct HttpAccess {
  std::shared_ptr<const TlsConfig> tls;
  std::shared_ptr<const HttpClient> client;
};

// A client with `settings` over `tls`.
HttpAccess make_http_access(std::shared_ptr<const TlsConfig> tls, HttpClientSettings settings = {});

// POSTs `json`; after a transport failure sends it once more at once and
// returns the second result. An answer of any status is never repeated.
HttpResult post_json_with_retry(const HttpClient& client, std::string_view url,
                                std::string_view json);

// The URL without user info, query and fragment, for log lines. A session id
// in a "/v1/sessions/{id}" path is replaced by "~" and its fingerprint.
std::string redact_url(std::string_view url);

// The first twelve hex digits of SHA-256 of a session id: how logs name a
// session, here and on the server.
std::string session_id_fingerprint(std::string_view session_id);

}  // namespace ty::networking
