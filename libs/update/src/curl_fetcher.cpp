// The libcurl fetcher of the update: one easy handle per hop, redirects
// followed by hand so that every target passes the URL policy, the body
// streamed into the caller's sink with its decoded length capped.
#include <array>
#include <memory>
#include <utility>

#include <curl/curl.h>
#include <openssl/ssl.h>

#include "ty/networking/http_client.hpp"
#include "ty/networking/loopback.hpp"
#include "ty/networking/tls_config.hpp"
#include "ty/update/fetcher.hpp"

namespace ty::update {
namespace {

// Makes a deleter type from a C clean-up function, so the unique_ptr needs no stored function
// pointer. The call operator is a template because the handles have different pointer types.
template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* handle) const {
    Free(handle);
  }
};
using EasyPtr = std::unique_ptr<CURL, FreeWith<curl_easy_cleanup>>;
using UrlPtr = std::unique_ptr<CURLU, FreeWith<curl_url_cleanup>>;
using CurlText = std::unique_ptr<char, FreeWith<curl_free>>;

// libcurl's process-wide set-up, done once before the first handle.
void ensure_curl_initialised() {
  // A local static is initialised once even when several threads arrive together, which matters
  // because curl_global_init is not thread-safe in every libcurl build.
  [[maybe_unused]] static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// 300 and 304 are not followed; fetch reports them as Transport failures with their status.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A body of an answer that is not passed on (an error or a redirect) is read
// only this far.
constexpr std::size_t kMaxDiscardedBody = 64 * 1024;

// State of a single hop, shared by the two libcurl callbacks and read by fetch_once afterwards.
// The callbacks run inside curl_easy_perform on the calling thread, so no lock is needed. The
// flags record why a callback stopped the transfer, which libcurl's result code alone does not
// tell.
struct Transfer {
  CURL* easy = nullptr;
  const FetchRequest* request = nullptr;
  BodySink* sink = nullptr;

  bool decided = false;  // whether the answer's status has been looked at
  bool passing = false;  // true when the body goes to the sink
  bool began = false;
  std::uint64_t received = 0;
  std::size_t discarded = 0;
  bool too_large = false;
  bool sink_refused = false;

  // Read time-out: no data moved for `read_timeout` once connected.
  std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_activity{};
  bool started = false;
  bool expired = false;
  curl_off_t last_down = 0;

  // Announces the body to the sink at most once per hop. libcurl gives -1 for an unknown length,
  // passed on as nullopt. For a gzip answer the length is that of the compressed body, so it can
  // differ from the bytes later written.
  void begin_body() {
    if (began) return;
    began = true;
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    sink->begin(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))
                            : std::nullopt);
  }

  // Called with the first piece of body, when the headers have been read and the status is known.
  void decide() {
    if (decided) return;
    decided = true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    passing = status >= 200 && status < 300;
  }

  // Returning a number other than the length offered makes libcurl stop with CURLE_WRITE_ERROR;
  // that is how each refusal below ends the transfer.
  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    t.decide();
    if (!t.passing) {
      t.discarded += length;
      return t.discarded > kMaxDiscardedBody ? 0 : length;
    }
    t.begin_body();
    // Subtracting avoids an overflow in a sum, and cannot wrap because received never exceeds
    // max_bytes. With a limit of 100 and 90 received, a piece of 10 passes and one of 11 is
    // refused whole. Decoded bytes are counted, so a small gzip body cannot expand past the limit.
    if (length > t.request->max_bytes - t.received) {
      t.too_large = true;
      return 0;
    }
    t.received += length;
    if (!t.sink->write({reinterpret_cast<const std::uint8_t*>(data), length})) {
      t.sink_refused = true;
      return 0;
    }
    return length;
  }

  // libcurl calls this regularly, also while nothing arrives, so a stalled transfer is noticed. A
  // non-zero result aborts it with CURLE_ABORTED_BY_CALLBACK.
  static int on_progress(void* user, curl_off_t, curl_off_t down_now, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    const auto now = std::chrono::steady_clock::now();
    if (!t.started) {
      curl_off_t ready_after = 0;
      curl_easy_getinfo(t.easy, CURLINFO_PRETRANSFER_TIME_T, &ready_after);
      // The pre-transfer time stays 0 until the connection, TLS included, is ready. Until then the
      // connect time-out applies; once that has passed, the read clock starts anyway. With 10 s
      // allowed and nothing ready at 10 s, idle time counts from there.
      if (ready_after <= 0 && now - t.created < t.request->connect_timeout) return 0;
      t.started = true;
      t.last_activity = now;
    }
    if (down_now != t.last_down) {
      t.last_down = down_now;
      t.last_activity = now;
      return 0;
    }
    if (now - t.last_activity >= t.request->read_timeout) {
      t.expired = true;
      return 1;
    }
    return 0;
  }
};

// Removes every occurrence of the URL, and of its query, from a message.
std::string scrub(std::string message, std::string_view url) {
  const std::string safe = redacted_url(url);
  // The search resumes behind the inserted text. A URL with nothing to redact is replaced by
  // itself, and searching from the same place would never end.
  for (auto at = message.find(url); !url.empty() && at != std::string::npos;
       at = message.find(url, at + safe.size())) {
    message.replace(at, url.size(), safe);
  }
  const auto query_at = url.find_first_of("?#");
  // Catches messages that quote the query without the whole URL. A lone "?" or "#" is skipped, as
  // erasing it would strip that character throughout the message.
  if (query_at != std::string_view::npos && url.size() - query_at > 1) {
    const std::string_view query = url.substr(query_at);
    for (auto at = message.find(query); at != std::string::npos; at = message.find(query, at)) {
      message.erase(at, query.size());
    }
  }
  return message;
}

class CurlFetcher final : public HttpFetcher {
 public:
  explicit CurlFetcher(std::shared_ptr<const networking::TlsConfig> trust)
      : trust_(std::move(trust)) {
    ensure_curl_initialised();
  }

  std::expected<void, FetchFailure> fetch(const FetchRequest& request,
                                          BodySink& sink) const override {
    std::string url = request.url;
    // Each pass is one request on a new handle. The policy is checked before connecting, for the
    // first URL and for every redirect target, so an https answer cannot lead to plain http on a
    // public host.
    for (int redirects = 0;; ++redirects) {
      if (auto refusal = fetch_refusal(url)) {
        return fail(FetchFailure::Kind::Refused,
                    redacted_url(url) + ": " + std::string(fetch_refusal_text(*refusal)));
      }
      std::string location;
      long status = 0;
      if (auto failure = fetch_once(request, url, sink, status, location)) {
        return std::unexpected(std::move(*failure));
      }
      if (is_redirect(status) && !location.empty()) {
        // With max_redirects at 3, three redirects are followed and the fourth fails, so at most
        // four requests are made; with 0 the first redirect fails.
        if (redirects >= request.max_redirects) {
          return fail(FetchFailure::Kind::Transport,
                      redacted_url(request.url) + ": too many redirects");
        }
        url = std::move(location);
        continue;
      }
      if (status >= 200 && status < 300) return {};
      // 400 and above is the server's refusal; anything else (a redirect
      // without a target, 1xx, 304) is no usable answer.
      const auto kind = status >= 400 ? FetchFailure::Kind::Status : FetchFailure::Kind::Transport;
      return std::unexpected(
          FetchFailure{kind, static_cast<std::uint16_t>(status),
                       redacted_url(url) + ": HTTP status " + std::to_string(status)});
    }
  }

 private:
  static std::unexpected<FetchFailure> fail(FetchFailure::Kind kind, std::string message) {
    return std::unexpected(FetchFailure{kind, 0, std::move(message)});
  }

  // libcurl calls this with the prepared OpenSSL context before the handshake. A result other than
  // CURLE_OK fails the transfer, so no connection goes ahead without the configured anchors.
  static CURLcode prepare_ssl_context(CURL*, void* ssl_ctx, void* user) {
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    const auto* trust = static_cast<const networking::TlsConfig*>(user);
    if (!trust->add_trust_anchors(ctx)) return CURLE_SSL_CACERT_BADFILE;
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return CURLE_SSL_CIPHER;
    return CURLE_OK;
  }

  // Performs one hop. nullopt means that an HTTP answer arrived, even a 404; judging the status is
  // left to fetch. Use status and location only in that case.
  std::optional<FetchFailure> fetch_once(const FetchRequest& request, const std::string& url,
                                         BodySink& sink, long& status,
                                         std::string& location) const {
    EasyPtr easy(curl_easy_init());
    if (!easy) return FetchFailure{FetchFailure::Kind::Transport, 0, "cannot create a request"};
    CURL* h = easy.get();
    // Zeroed so that an empty first character shows that libcurl left no detailed message.
    std::array<char, CURL_ERROR_SIZE> error_buffer{};
    Transfer transfer;
    transfer.easy = h;
    transfer.request = &request;
    transfer.sink = &sink;

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // libcurl must not follow redirects itself, or their targets would bypass fetch_refusal in the
    // loop of fetch.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for time-outs, which is unsuitable in a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Trust comes from the given configuration alone.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    // A chain must reach a root certificate; an intermediate among the anchors is not enough to
    // end it.
    curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_PARTIALCHAIN));
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &CurlFetcher::prepare_ssl_context);
    // The cast only satisfies libcurl's untyped pointer; prepare_ssl_context turns it back into a
    // pointer to const.
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, const_cast<networking::TlsConfig*>(trust_.get()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connect_timeout.count()));
    // Progress calls are off by default, and without them the read time-out would never fire.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer.data());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);

    const CURLcode code = curl_easy_perform(h);
    const std::string where = redacted_url(url) + ": ";
    // The flags are tested before the result code because an oversized body and a refusing sink
    // both end in CURLE_WRITE_ERROR.
    if (transfer.too_large) {
      return FetchFailure{
          FetchFailure::Kind::TooLarge, 0,
          where + "body larger than " + std::to_string(request.max_bytes) + " bytes"};
    }
    if (transfer.sink_refused) {
      return FetchFailure{FetchFailure::Kind::Sink, 0, where + "the body could not be stored"};
    }
    if (code == CURLE_ABORTED_BY_CALLBACK && transfer.expired) {
      return FetchFailure{
          FetchFailure::Kind::Transport, 0,
          where + "no data for " + std::to_string(request.read_timeout.count()) + " ms"};
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // A refused answer's body is cut short on purpose; its status counts.
    const bool cut_discard = code == CURLE_WRITE_ERROR && transfer.decided && !transfer.passing;
    // Example: a 500 answer with a 100 KiB body is stopped after 64 KiB with CURLE_WRITE_ERROR,
    // yet it must surface as status 500 and not as a transport failure.
    if (code != CURLE_OK && !cut_discard) {
      std::string message = error_buffer[0] != '\0' ? std::string(error_buffer.data())
                                                    : std::string(curl_easy_strerror(code));
      return FetchFailure{FetchFailure::Kind::Transport, 0, where + scrub(std::move(message), url)};
    }
    // Without body data on_body has announced nothing, so the sink is told here. After a body this
    // does nothing, because began is set.
    if (status >= 200 && status < 300) transfer.begin_body();  // an empty body
    char* target = nullptr;
    // libcurl resolves a relative Location against the current URL, so the next hop gets an
    // absolute one. The text belongs to the handle and is copied before the handle is freed.
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target != nullptr) {
      location = target;
    }
    return std::nullopt;
  }

  std::shared_ptr<const networking::TlsConfig> trust_;
};

}  // namespace

// The fetcher shares ownership of the trust configuration. It must not be null for https, since
// prepare_ssl_context dereferences it.
std::shared_ptr<HttpFetcher> make_curl_fetcher(std::shared_ptr<const networking::TlsConfig> trust) {
  return std::make_shared<CurlFetcher>(std::move(trust));
}

std::string_view fetch_refusal_text(FetchRefusal refusal) {
  switch (refusal) {
    case FetchRefusal::OutOfMemory:
      return "out of memory";
    case FetchRefusal::UnusableUrl:
      return "unusable URL";
    case FetchRefusal::PlainHttp:
      return "plain http is allowed only for loopback hosts";
    case FetchRefusal::UnsupportedScheme:
      return "unsupported URL scheme";
  }
  return "unusable URL";
}

// Returns nullopt when the URL may be fetched: https to any host, http to loopback hosts only.
// libcurl's own parser splits the URL, so this check and the later request agree on which host is
// meant.
std::optional<FetchRefusal> fetch_refusal(std::string_view url) {
  ensure_curl_initialised();
  UrlPtr handle(curl_url());
  if (!handle) return FetchRefusal::OutOfMemory;
  const std::string text(url);
  // With no flags set, no scheme is guessed: "example.com/x" is UnusableUrl. A scheme unknown to
  // libcurl fails here too, so UnsupportedScheme is left for ones it knows, such as ftp.
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return FetchRefusal::UnusableUrl;
  }
  char* raw_scheme = nullptr;
  char* raw_host = nullptr;
  curl_url_get(handle.get(), CURLUPART_SCHEME, &raw_scheme, 0);
  // Both texts are allocated by libcurl and must be released with curl_free; wrapping each at once
  // covers every return below.
  CurlText scheme(raw_scheme);
  curl_url_get(handle.get(), CURLUPART_HOST, &raw_host, 0);
  CurlText host(raw_host);
  if (!scheme || !host || *host == '\0') return FetchRefusal::UnusableUrl;
  if (equals_ignoring_case(scheme.get(), "https")) return std::nullopt;
  if (equals_ignoring_case(scheme.get(), "http")) {
    if (networking::is_loopback_host(host.get())) return std::nullopt;
    return FetchRefusal::PlainHttp;
  }
  return FetchRefusal::UnsupportedScheme;
}

std::string redacted_url(std::string_view url) {
  return networking::redact_url(url);
}

}  // namespace ty::update
