#pragma once
// Helpers shared by the endpoint handlers: answers, ids, permissions, query values.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http_types.hpp"
#include "storage.hpp"
#include "ty/protocol/api/body_reader.hpp"
#include "ty/protocol/api/body_writer.hpp"
#include "ty/protocol/api/common_bodies.hpp"
#include "ty/protocol/permissions.hpp"
#include "ty/core/strict_json.hpp"

namespace ty::server {

namespace json = ty::core::json;
using ty::protocol::Permissions;

namespace api_body = ty::protocol::api;

// A success or refusal with an API body (ty/protocol/api), written through its table.
template <api_body::Body T>
HttpResponse body_answer(unsigned status, const T& body) {
  return HttpResponse{status, api_body::write_body(body)};
}
// A refusal that the client classes by its "code".
HttpResponse refusal(unsigned status, std::string_view code);
HttpResponse bad_request();
// Logs the storage fault and answers 500.
HttpResponse storage_failure(std::string_view what, const StorageError& error);

std::int64_t now_ms();

// Exactly `digits` lower-case hex digits.
bool is_lower_hex(std::string_view text, std::size_t digits);
// Request and session ids: 32 to 36 characters of hex digits and hyphens. Checked
// before an id goes into a storage lookup.
bool is_valid_id(std::string_view text);

// The value of `name` in a query text, percent-decoded; none when absent.
std::optional<std::string> query_value(std::string_view query, std::string_view name);

// Parses the body as one JSON object (strictly: no duplicate keys, nothing after it);
// none for anything else.
std::optional<json::Value> parse_object_body(std::string_view body);

// The request body as T: an object as parse_object_body reads it, then T's table.
// None for anything else. (A body with text views is read from a value the
// handler keeps: parse_object_body, then api_body::read_body.)
template <api_body::Body T>
std::optional<T> read_request_body(std::string_view body) {
  auto parsed = parse_object_body(body);
  if (!parsed) return std::nullopt;
  auto read = api_body::read_body<T>(*parsed);
  if (!read) return std::nullopt;
  return std::move(*read);
}

}  // namespace ty::server
