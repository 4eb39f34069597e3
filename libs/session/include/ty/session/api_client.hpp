#pragma once
// What every call to the signaling, session and directory API is made with:
// the server's base URL, the HTTP client and the TLS trust that client was
// built with (also used for the WebSocket relay of the same server). Cheap to
// copy; copies share the client. The program builds the client once at
// start-up; tests build their own, so that one process can speak to several
// servers under different CAs.
#include <string>
#include <string_view>

#include "ty/networking/http_client.hpp"

namespace ty::session {

class ApiClient {
 public:
  ApiClient(std::string base, networking::HttpAccess access);

  // The base URL as configured; empty when no server is configured.
  const std::string& base() const { return base_; }
  // The base with every trailing "/" removed, followed by `path`.
  std::string url(std::string_view path) const;

  const networking::HttpClient& http() const { return *access_.client; }
  const networking::HttpAccess& access() const { return access_; }
  const std::shared_ptr<const networking::TlsConfig>& tls() const { return access_.tls; }

 private:
  std::string base_;
  networking::HttpAccess access_;
};

}  // namespace ty::session
