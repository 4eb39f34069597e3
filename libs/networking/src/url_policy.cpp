/*
 * Decides which URLs may be fetched and cuts sensitive parts out of URLs and texts. url_refusal
 * lets libcurl split the URL, then passes the host of a plain http URL to is_loopback_host, which
 * judges the text alone and looks no name up. redact_url puts the short hash from
 * session_id_fingerprint in place of a session id, so two mentions of one session still match. The
 * functions share no state and can be called in any order.
 */
#include "url_policy.hpp"

#include <algorithm>
#include <cctype>
#include <memory>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/sha.h>

#include <array>
#include <cstdio>

#include "c_handle.hpp"
#include "ty/networking/http_client.hpp"
#include "ty/networking/loopback.hpp"

namespace ty::networking {
namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

}  // namespace

namespace detail {

std::string url_refusal(std::string_view url) {
  CHandle<CURLU, curl_url_cleanup> handle(curl_url());
  if (!handle) return "out of memory";
  const std::string text(url);
  // With flags 0 libcurl guesses no scheme, so a text without one fails here instead of being
  // taken as http.
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return "unusable URL";
  }
  char* raw_scheme = nullptr;
  char* raw_host = nullptr;
  curl_url_get(handle.get(), CURLUPART_SCHEME, &raw_scheme, 0);
  CHandle<char, curl_free> scheme(raw_scheme);
  curl_url_get(handle.get(), CURLUPART_HOST, &raw_host, 0);
  CHandle<char, curl_free> host(raw_host);
  if (!scheme || !host || *host == '\0') return "unusable URL";
  if (equals_ignoring_case(scheme.get(), "https")) return {};
  if (equals_ignoring_case(scheme.get(), "http")) {
    if (is_loopback_host(host.get())) return {};
    return "plain http is allowed only for loopback hosts";
  }
  return "unsupported URL scheme";
}

std::string strip_query(std::string text, std::string_view url) {
  const auto start = url.find('?');
  if (start == std::string_view::npos) return text;
  auto end = url.find('#', start);
  const std::string_view query =
      url.substr(start, end == std::string_view::npos ? end : end - start);
  // A lone "?" is left alone; erasing it would take every question mark out of the text.
  if (query.size() <= 1) return text;
  for (auto at = text.find(query); at != std::string::npos; at = text.find(query, at)) {
    text.erase(at, query.size());
  }
  return text;
}

}  // namespace detail

bool is_loopback_host(std::string_view host) {
  // "[::1]" becomes "::1", the form inet_pton reads.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (equals_ignoring_case(host, "localhost")) return true;
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

std::string session_id_fingerprint(std::string_view session_id) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  ::SHA256(reinterpret_cast<const unsigned char*>(session_id.data()), session_id.size(),
           digest.data());
  std::string hex;
  for (std::size_t i = 0; i < 6; ++i) {
    // Two hex digits and the NUL that snprintf writes; only the digits are appended, so six bytes
    // give twelve characters.
    std::array<char, 3> pair{};
    std::snprintf(pair.data(), pair.size(), "%02x", digest[i]);
    hex.append(pair.data(), 2);
  }
  return hex;
}

std::string redact_url(std::string_view url) {
  const auto cut = url.find_first_of("?#");
  std::string text(url.substr(0, cut));
  // A session's id in its endpoints' paths stands as its fingerprint.
  constexpr std::string_view kSessions = "/v1/sessions/";
  if (const auto at = text.find(kSessions); at != std::string::npos) {
    const auto start = at + kSessions.size();
    const auto end = std::min(text.find('/', start), text.size());
    const std::string id = text.substr(start, end - start);
    // "redeem" in this position is kept as a fixed path word, not hashed as an id.
    if (!id.empty() && id != "redeem")
      text.replace(start, end - start, "~" + session_id_fingerprint(id));
  }
  // Drop user info: whatever sits between "://" and the first "@" before the path.
  const auto authority = text.find("://");
  if (authority != std::string::npos) {
    const auto host_start = authority + 3;
    const auto path_start = text.find('/', host_start);
    const auto at = text.rfind('@', path_start == std::string::npos ? text.size() : path_start);
    if (at != std::string::npos && at >= host_start) text.erase(host_start, at + 1 - host_start);
  }
  return text;
}

}  // namespace ty::networking
