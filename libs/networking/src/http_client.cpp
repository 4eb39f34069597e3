// The HTTP client: libcurl easy handles that share one connection
// cache, DNS cache and TLS session cache through a curl share handle.
#include "ty/networking/http_client.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include <curl/curl.h>
#include <openssl/ssl.h>

#include "c_handle.hpp"
#include "ty/core/logging/log.hpp"
#include "url_policy.hpp"

namespace ty::networking {
namespace {

constexpr std::string_view kLogTarget = "ty_networking::http";

// libcurl's process-wide set-up, done once before the first handle. Should it
// fail, every request fails later as a transport failure.
void ensure_curl_initialised() {
  [[maybe_unused]] static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
}

using EasyPtr = detail::CHandle<CURL, curl_easy_cleanup>;
using SlistPtr = detail::CHandle<curl_slist, curl_slist_free_all>;
using SharePtr = detail::CHandle<CURLSH, curl_share_cleanup>;

enum class Method { Get, Post };

struct Request {
  Method method = Method::Get;
  std::string url;
  std::string body;
  std::optional<std::string> bearer_token;
};

size_t append_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

HttpError transport_error(std::string message) {
  return HttpError{HttpErrorKind::Transport, {}, std::move(message)};
}

// Ends a transfer that has seen no data move for the read time-out, counted
// from the moment the connection is ready (connecting has its own limit, and
// once that has passed the connection is ready or has failed). libcurl
// reports progress at least once a second, so the wait ends within a second
// after the limit.
struct ReadWatch {
  CURL* easy;
  std::chrono::milliseconds limit;
  std::chrono::milliseconds connect_limit;
  std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
  bool started = false;
  bool expired = false;
  curl_off_t down = 0;
  curl_off_t up = 0;
  std::chrono::steady_clock::time_point last_activity{};

  static int on_progress(void* user, curl_off_t, curl_off_t down_now, curl_off_t,
                         curl_off_t up_now) {
    auto& watch = *static_cast<ReadWatch*>(user);
    const auto now = std::chrono::steady_clock::now();
    if (!watch.started) {
      curl_off_t ready_after = 0;
      curl_easy_getinfo(watch.easy, CURLINFO_PRETRANSFER_TIME_T, &ready_after);
      if (ready_after <= 0 && now - watch.created < watch.connect_limit) return 0;
      watch.started = true;
      watch.last_activity = now;
    }
    if (down_now != watch.down || up_now != watch.up) {
      watch.down = down_now;
      watch.up = up_now;
      watch.last_activity = now;
      return 0;
    }
    if (now - watch.last_activity >= watch.limit) {
      watch.expired = true;
      return 1;
    }
    return 0;
  }
};

// A header value must not end the header line early.
bool is_header_safe(std::string_view value) {
  return std::none_of(value.begin(), value.end(),
                      [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

struct HttpClient::Impl {
  std::shared_ptr<const TlsConfig> tls;
  HttpClientSettings settings;
  std::string user_agent;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  SharePtr share;

  Impl(std::shared_ptr<const TlsConfig> tls_config, HttpClientSettings client_settings)
      : tls(std::move(tls_config)), settings(client_settings) {
    ensure_curl_initialised();
    user_agent = std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
    // Without a share handle (out of memory) requests still work, each on a
    // connection of its own.
    share.reset(curl_share_init());
    if (!share) return;
    curl_share_setopt(share.get(), CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(share.get(), CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(share.get(), CURLSHOPT_USERDATA, this);
    curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<std::size_t>(data)].unlock();
  }

  // Called by libcurl for every new TLS connection: puts the anchors into
  // the context's store and sets the lowest protocol version.
  static CURLcode prepare_ssl_context(CURL*, void* ssl_ctx, void* user) {
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    if (!static_cast<Impl*>(user)->tls->add_trust_anchors(ctx)) return CURLE_SSL_CACERT_BADFILE;
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return CURLE_SSL_CIPHER;
    return CURLE_OK;
  }

  HttpResult perform(Request request) {
    if (request.bearer_token && !is_header_safe(*request.bearer_token)) {
      return std::unexpected(transport_error("the bearer token cannot be sent in a header"));
    }
    for (int redirects = 0;; ++redirects) {
      if (auto refusal = detail::url_refusal(request.url); !refusal.empty()) {
        core::log_warn(kLogTarget, "request refused",
                       {{"url", redact_url(request.url)}, {"reason", refusal}});
        return std::unexpected(transport_error(refusal));
      }
      HttpResponse response;
      std::string location;
      if (auto failure = perform_once(request, response, location)) {
        core::log_debug(kLogTarget, "request failed",
                        {{"url", redact_url(request.url)}, {"error", failure->message}});
        return std::unexpected(std::move(*failure));
      }
      if (is_redirect(response.status) && !location.empty()) {
        if (redirects >= settings.max_redirects) {
          return std::unexpected(transport_error("too many redirects"));
        }
        // 301, 302 and 303 turn a POST into a GET without a body; 307 and
        // 308 repeat the method and body. Credentials never follow.
        if (response.status != 307 && response.status != 308) {
          request.method = Method::Get;
          request.body.clear();
        }
        request.bearer_token.reset();
        request.url = std::move(location);
        continue;
      }
      if (response.status >= 400) {
        HttpError error{HttpErrorKind::Status, std::move(response), {}};
        error.message = "HTTP status " + std::to_string(error.response.status);
        return std::unexpected(std::move(error));
      }
      return response;
    }
  }

  // One exchange without following redirects. Fills `response` and, for an
  // answer with a Location, the absolute target in `location`.
  std::optional<HttpError> perform_once(const Request& request, HttpResponse& response,
                                        std::string& location) {
    EasyPtr easy(curl_easy_init());
    if (!easy) return transport_error("cannot create a request");
    CURL* h = easy.get();
    std::array<char, CURL_ERROR_SIZE> error_buffer{};

    SlistPtr headers;
    auto add_header = [&headers](const std::string& line) {
      curl_slist* next = curl_slist_append(headers.get(), line.c_str());
      if (next != nullptr) {
        (void)headers.release();
        headers.reset(next);
      }
    };
    // No "Expect: 100-continue" round trip for larger bodies.
    add_header("Expect:");
    if (request.method == Method::Post) add_header("Content-Type: application/json");
    if (request.bearer_token) add_header("Authorization: Bearer " + *request.bearer_token);

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SHARE, share.get());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_SSL_ENABLE_ALPN, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // The anchors come from the TLS configuration alone (libcurl loads no
    // bundle of its own), and chains must end at a self-signed root, as in
    // every other TLS client of the program.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_PARTIALCHAIN));
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &Impl::prepare_ssl_context);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, this);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(settings.connect_timeout.count()));
    ReadWatch watch{h, settings.read_timeout, settings.connect_timeout};
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &ReadWatch::on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &watch);
    curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer.data());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &append_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
    if (request.method == Method::Post) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode code = curl_easy_perform(h);
    if (code == CURLE_ABORTED_BY_CALLBACK && watch.expired) {
      return transport_error("no data from the server for " +
                             std::to_string(settings.read_timeout.count()) + " ms");
    }
    if (code != CURLE_OK) {
      std::string message = error_buffer[0] != '\0' ? std::string(error_buffer.data())
                                                    : std::string(curl_easy_strerror(code));
      return transport_error(detail::strip_query(std::move(message), request.url));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<std::uint16_t>(status);
    char* target = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target != nullptr) {
      location = target;
    }
    return std::nullopt;
  }
};

HttpClient::HttpClient(std::shared_ptr<const TlsConfig> tls, HttpClientSettings settings)
    : impl_(std::make_unique<Impl>(std::move(tls), settings)) {}

HttpClient::~HttpClient() = default;

HttpResult HttpClient::get(std::string_view url,
                           std::optional<std::string_view> bearer_token) const {
  Request request{Method::Get, std::string(url), {}, {}};
  if (bearer_token) request.bearer_token = std::string(*bearer_token);
  return impl_->perform(std::move(request));
}

HttpResult HttpClient::post_json(std::string_view url, std::string_view json,
                                 std::optional<std::string_view> bearer_token) const {
  Request request{Method::Post, std::string(url), std::string(json), {}};
  if (bearer_token) request.bearer_token = std::string(*bearer_token);
  return impl_->perform(std::move(request));
}

HttpAccess make_http_access(std::shared_ptr<const TlsConfig> tls, HttpClientSettings settings) {
  auto client = std::make_shared<const HttpClient>(tls, settings);
  return HttpAccess{std::move(tls), std::move(client)};
}

HttpResult post_json_with_retry(const HttpClient& client, std::string_view url,
                                std::string_view json) {
  auto first = client.post_json(url, json);
  if (first || !first.error().is_transport()) return first;
  return client.post_json(url, json);
}

}  // namespace ty::networking
