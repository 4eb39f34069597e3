#pragma once
// Helpers shared by the endpoint handlers: answers, ids, permissions, query values.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http_types.hpp"
#include "storage.hpp"
#include "ty/protocol/permissions.hpp"
#include "ty/core/strict_json.hpp"

namespace ty::server {

namespace json = ty::core::json;
using ty::protocol::Permissions;

// A success or refusal with a JSON object body. Objects print their members sorted
// by name.
HttpResponse json_answer(unsigned status, const nlohmann::json& body);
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

// Reads a permission object: each flag a boolean, absent reads as false, null refused.
std::expected<Permissions, std::string> read_permissions(const json::ObjectReader& object);
nlohmann::json permissions_json(const Permissions& permissions);

// Parses the body as one JSON object (strictly: no duplicate keys, nothing after it);
// none for anything else.
std::optional<json::Value> parse_object_body(std::string_view body);

}  // namespace ty::server
