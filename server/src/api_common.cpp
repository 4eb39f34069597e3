/*
 * Builds the answers and reads the untrusted texts that the endpoint handlers have in common.
 * Refusals of every kind go through one function, so they share a single body shape with a code in
 * it. The readers of ids, query texts and bodies report bad input as false or as an empty
 * optional, and the handler picks the answer. Nothing here keeps state between calls.
 */
#include "api_common.hpp"

#include "ty/core/logging/log.hpp"
#include "ty/core/time.hpp"

namespace ty::server {

HttpResponse refusal(unsigned status, std::string_view code) {
  return body_answer(status, api_body::ErrorBody{std::string(code)});
}

HttpResponse bad_request() {
  return refusal(400, "bad_request");
}

// The error's message goes to the log alone; the caller sees just "internal". Inside
// answer_after_changes the status of 500 also drops the request's changes.
HttpResponse storage_failure(std::string_view what, const StorageError& error) {
  core::log_error("ty_server::storage", "storage operation failed",
                  {{"operation", what}, {"error", error.message}});
  return refusal(500, "internal");
}

std::int64_t now_ms() {
  return static_cast<std::int64_t>(core::unix_millis());
}

bool is_lower_hex(std::string_view text, std::size_t digits) {
  if (text.size() != digits) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The range fits 32 digits with up to four hyphens. Where the hyphens stand is not checked, and
// letter case is left as it came.
bool is_valid_id(std::string_view text) {
  if (text.size() < 32 || text.size() > 36) return false;
  for (char c : text) {
    const bool ok =
        c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape counts only with two hex digits after it; a stray "%" or a cut-off "%4" at the end
    // is kept as it stands. For "%2F" the digits give 2 * 16 + 15 = 47, which is "/".
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else if (text[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}
}  // namespace

// Splits at "&" and "=" before decoding, so an encoded "%26" stays inside its value. Names are
// compared undecoded and the first match wins. A name without "=" counts as present with an empty
// value, which is not the same as absent.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      return percent_decode(eq == std::string_view::npos ? std::string_view{}
                                                         : pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::optional<json::Value> parse_object_body(std::string_view body) {
  // The depth limit bounds how far a hostile body can nest.
  auto root = json::parse(body, json::ParseOptions{.max_depth = 8});
  if (!root || root->kind() != json::Kind::Object) return std::nullopt;
  return std::move(*root);
}

}  // namespace ty::server
