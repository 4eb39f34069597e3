#pragma once
// How the update fetches a manifest or a package over HTTP(S). The caller
// passes the fetcher in, so tests can serve from a loopback server with a
// CA of their own and the program can trust only the public roots.
//
//   auto fetcher = ty::update::make_curl_fetcher(
//       std::make_shared<const ty::networking::TlsConfig>());  // public roots only
//
// A fetch streams the body into a sink and never holds more of it than one
// piece; the limit counts decoded bytes (gzip bodies are asked for and
// decoded). Only https URLs, and http URLs whose host is the local machine,
// are fetched, on every hop of a redirect.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ty::networking {
class TlsConfig;
}

namespace ty::update {

struct FetchRequest {
  std::string url;
  // A body longer than this ends the fetch with FetchFailure::Kind::TooLarge.
  std::uint64_t max_bytes = 0;
  std::chrono::milliseconds connect_timeout{30'000};
  // Longest silence while waiting for data, once connected.
  std::chrono::milliseconds read_timeout{30'000};
  int max_redirects = 5;
};

// Receives the body of a successful answer (status below 300).
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Called once before the first piece (also for an empty body), with the
  // length that the server announced, when it announced one.
  virtual void begin(std::optional<std::uint64_t> announced_length) { (void)announced_length; }
  // False stops the fetch with FetchFailure::Kind::Sink.
  [[nodiscard]] virtual bool write(std::span<const std::uint8_t> piece) = 0;
};

struct FetchFailure {
  enum class Kind : std::uint8_t {
    Refused,    // the URL (or a redirect's target) may not be fetched
    Transport,  // no usable answer: name, connection, TLS, time-out, redirects
    Status,     // an answer of 400 or more
    TooLarge,   // the body passed FetchRequest::max_bytes
    Sink,       // the sink refused a piece
  };
  Kind kind = Kind::Transport;
  std::uint16_t status = 0;  // for Status
  // Display text; URLs in it carry no user info, query or fragment.
  std::string message;
};

class HttpFetcher {
 public:
  virtual ~HttpFetcher() = default;
  // Blocks until the body is complete or the fetch fails.
  [[nodiscard]] virtual std::expected<void, FetchFailure> fetch(const FetchRequest& request,
                                                                BodySink& sink) const = 0;
};

// A libcurl fetcher whose server certificates must chain to the anchors of
// `trust`. Every fetch makes a connection of its own.
std::shared_ptr<HttpFetcher> make_curl_fetcher(std::shared_ptr<const networking::TlsConfig> trust);

// Why a URL may not be fetched.
enum class FetchRefusal : std::uint8_t {
  OutOfMemory,        // "out of memory"
  UnusableUrl,        // "unusable URL"
  PlainHttp,          // "plain http is allowed only for loopback hosts"
  UnsupportedScheme,  // "unsupported URL scheme"
};

std::string_view fetch_refusal_text(FetchRefusal refusal);

// Whether `url` may be fetched: https, or http to a loopback host. Nothing
// when it may, otherwise why not.
[[nodiscard]] std::optional<FetchRefusal> fetch_refusal(std::string_view url);

// The URL without user info, query and fragment, for error texts.
std::string redacted_url(std::string_view url);

}  // namespace ty::update
