/*
 * Turns a JSON value into one fixed sequence of bytes and builds from a manifest's known members
 * the text that its signature covers. signed_payload assembles a fresh JSON value, canonical_json
 * hands it to the recursive write_value, and strings as well as object keys go through
 * write_string. The output string is passed down by reference and only appended to, so no other
 * state is shared. Publisher and verifier must arrive at the same bytes: a change in spacing, key
 * order or escaping here makes signatures over the former text fail.
 */
#include "ty/update/canonical_json.hpp"

#include <algorithm>
#include <vector>

#include "ty/core/text.hpp"

namespace ty::update {
namespace {

// Escapes only the quote, the backslash and control characters below 0x20. The slash, 0x7F and the
// bytes of multi-byte UTF-8 pass unchanged, so the caller has to ensure valid UTF-8, as
// signed_payload does.
void write_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void write_value(std::string& out, const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
      out += "null";
      break;
    case Type::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case Type::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      break;
    // Kept apart from the signed case because values from 2^63 up do not fit in std::int64_t.
    case Type::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      break;
    case Type::number_float:
      out += value.dump();
      break;
    case Type::string:
      write_string(out, value.get_ref<const std::string&>());
      break;
    case Type::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        write_value(out, item);
      }
      out += ']';
      break;
    }
    case Type::object: {
      // Sorted by the keys' bytes, compared as unsigned values.
      std::vector<const std::string*> keys;
      keys.reserve(value.size());
      for (const auto& item : value.items()) keys.push_back(&item.key());
      // "Z" (0x5A) sorts before "a" (0x61), and a key before a longer one that starts with it. The
      // manifest's members therefore come out as app, channel, packages, schema, whatever order
      // they were received in.
      std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) {
        return std::lexicographical_compare(
            a->begin(), a->end(), b->begin(), b->end(), [](char x, char y) {
              return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
            });
      });
      out += '{';
      bool first = true;
      for (const std::string* key : keys) {
        if (!first) out += ',';
        first = false;
        write_string(out, *key);
        out += ':';
        write_value(out, value.at(*key));
      }
      out += '}';
      break;
    }
    case Type::binary:
    case Type::discarded:
      out += "null";
      break;
  }
}

}  // namespace

std::string canonical_json(const nlohmann::json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

std::expected<std::string, UpdateError> signed_payload(const UpdateManifest& manifest) {
  const auto valid = [](const std::string& text) { return core::is_valid_utf8(text); };
  nlohmann::json packages = nlohmann::json::array();
  for (const UpdatePackage& package : manifest.packages) {
    if (!valid(package.platform) || !valid(package.version) || !valid(package.url) ||
        !valid(package.sha256_hex)) {
      return std::unexpected(UpdateError::invalid_json());
    }
    // Packages keep the manifest's order, so swapping two of them changes the signed text. Each
    // list of name and value pairs becomes a JSON object.
    packages.push_back({{"platform", package.platform},
                        {"version", package.version},
                        {"kind", kind_name(package.kind)},
                        {"url", package.url},
                        {"sha256Hex", package.sha256_hex}});
  }
  if (!valid(manifest.app)) return std::unexpected(UpdateError::invalid_json());
  // The signature member is part of the manifest's value but never of the
  // text it signs, so it is left out here rather than removed afterwards.
  const nlohmann::json value = {{"schema", manifest.schema},
                                {"channel", channel_name(manifest.channel)},
                                {"app", manifest.app},
                                {"packages", std::move(packages)}};
  return canonical_json(value);
}

}  // namespace ty::update
