#pragma once
// A TLS client configuration: which certificates are trusted
// (the system's public roots plus an optional local CA file) and which protocol
// versions are offered. The program builds one at start-up; its HTTP client
// and every OpenSSL/asio client context it opens (WebSocket relay) take their
// trust from it. Tests build their own, one per server if they like.
//
// asio use:
//   boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
//   if (!tls->configure_client_context(ctx.native_handle())) { ...fail... }
//   ...
//   ty::networking::set_peer_host(stream.native_handle(), host);  // before the handshake
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

namespace ty::networking {

// Name of the environment variable that names the extra CA file.
inline constexpr std::string_view kTlsCertEnv = "TY_TLS_CERT";

// Where the local CA file may come from: the environment value (when set and
// valid UTF-8) and the directory that the fallback paths are relative to.
struct LocalCaSources {
  std::optional<std::string> env_value;
  std::filesystem::path working_directory;

  // Reads TY_TLS_CERT and the current working directory of the process.
  static LocalCaSources from_process();
};

// The local CA file that was read: its path (as given or as found) and text.
struct LocalCaFile {
  std::filesystem::path path;
  std::string text;
  bool from_environment = false;
};

// Returns the first local CA file that can be read: the file named by the
// environment value, then "server/certs/local.crt", "certs/local.crt" and
// "../certs/local.crt" under the working directory. A fallback file is taken
// only when it is a regular file (not a symbolic link) owned by the current
// user or root and not writable by group or others; a refused file is logged
// to the security log and the search goes on. Read errors are not reported.
[[nodiscard]] std::optional<LocalCaFile> load_local_ca(const LocalCaSources& sources);

// One extra trusted certificate, as logged: its file and its subject (RFC 2253).
struct TrustAnchorInfo {
  std::string path;
  std::string subject;
};

class TlsConfig {
 public:
  // Only the system's public roots.
  TlsConfig();
  // The system's roots plus every certificate section of the file's PEM text;
  // other sections and malformed ones are skipped. Each certificate taken is
  // logged to the security log with the file's path and its subject.
  explicit TlsConfig(const LocalCaFile& local_ca);

  // Adds every anchor to the context's certificate store: the system's roots
  // (read once, when this object was built, from the system bundle), the
  // extra ones, and a look-up in the system's hashed certificate directory.
  // False without a context or store.
  [[nodiscard]] bool add_trust_anchors(SSL_CTX* ctx) const;

  // Makes ctx a client context of this configuration: the anchors above,
  // TLS 1.2 as the lowest version, peer verification on, no client
  // certificate. False when OpenSSL refuses a setting.
  [[nodiscard]] bool configure_client_context(SSL_CTX* ctx) const;

  const std::vector<TrustAnchorInfo>& extra_anchors() const;

 private:
  struct Anchors;
  std::shared_ptr<const Anchors> anchors_;
};

// Builds the configuration from the local CA that `sources` lead to.
std::shared_ptr<const TlsConfig> build_tls_client_config(const LocalCaSources& sources);

// Prepares a client connection to `host` (a name, an IPv4 literal or an IPv6
// literal with or without brackets): sends the name as SNI (names only) and
// makes the handshake check the server certificate against it. False when
// OpenSSL refuses the host.
[[nodiscard]] bool set_peer_host(SSL* ssl, std::string_view host);

}  // namespace ty::networking
