/*
 * Carries a permission set as the tag TYP1 followed by a JSON object of booleans. Writing and
 * reading both walk kPermissionFields, which pairs each name with a member pointer, so the two
 * directions share one list of names. Packets are normalized on the way out and again on the way
 * in, while the plain value conversions leave the flags as they are.
 */
#include "ty/protocol/permissions_packet.hpp"

#include <cstddef>
#include <string_view>

namespace ty::protocol {
namespace {

constexpr std::string_view kTag = "TYP1";

// Screen, mouse, keyboard, files and clipboard must be present in a
// permission object; chat and admin may be left out.
constexpr bool is_required(const PermissionField& field) {
  // Compares member pointers, so the rule does not depend on the JSON names.
  return field.member != &Permissions::chat && field.member != &Permissions::admin;
}

}  // namespace

nlohmann::json permissions_to_value(const Permissions& permissions) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& flag : kPermissionFields) {
    object[std::string(flag.name)] = permissions.*flag.member;
  }
  return object;
}

// Gives nullopt for a non-object, a missing required flag or a flag that is not a boolean.
std::optional<Permissions> permissions_from_value(const core::json::Value& value) {
  auto object = value.object("struct Permissions");
  if (!object) return std::nullopt;
  Permissions result{};
  for (const auto& flag : kPermissionFields) {
    const core::json::Value* member = object->find(flag.name);
    if (member == nullptr) {
      if (is_required(flag)) return std::nullopt;
      // An absent chat or admin keeps the false from the value-initialized result.
      continue;
    }
    auto read = member->as<bool>();
    if (!read) return std::nullopt;
    result.*flag.member = *read;
  }
  return result;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_permissions_packet(
    const Permissions& permissions) {
  const Permissions normalized = normalize_permissions(permissions);
  std::string json;
  json.reserve(128);
  json.push_back('{');
  for (const auto& flag : kPermissionFields) {
    // A size of 1 means only the opening brace is there, so the first field gets no comma.
    if (json.size() > 1) json.push_back(',');
    json.push_back('"');
    json.append(flag.name);
    json.append("\":");
    json.append(normalized.*flag.member ? "true" : "false");
  }
  json.push_back('}');

  std::vector<std::uint8_t> message;
  message.reserve(kTag.size() + json.size());
  message.insert(message.end(), kTag.begin(), kTag.end());
  message.insert(message.end(), json.begin(), json.end());
  return message;
}

std::optional<Permissions> parse_permissions_packet(std::span<const std::uint8_t> message) {
  const std::string_view bytes(reinterpret_cast<const char*>(message.data()), message.size());
  // At least one byte must follow the tag.
  if (bytes.size() < kTag.size() + 1 || !bytes.starts_with(kTag)) return std::nullopt;
  auto root = core::json::parse(bytes.substr(kTag.size()));
  if (!root) return std::nullopt;
  auto read = permissions_from_value(*root);
  if (!read) return std::nullopt;
  // A peer may send mouse without screen; the caller still gets both set.
  return normalize_permissions(*read);
}

}  // namespace ty::protocol
