/*
 * Turns manifest text into an UpdateManifest and maps channels and package kinds to and from their
 * text names. parse_manifest limits the size, parses the JSON, reads the top-level fields and then
 * hands each array element to read_package. The first failing step ends the parse, and each
 * failure comes back as the same invalid-JSON error. Both directions of the name mapping search
 * the same two tables, so a name accepted on input is the one produced on output.
 */
#include "ty/update/manifest.hpp"

#include <array>
#include <utility>

#include "ty/core/strict_json.hpp"

namespace ty::update {
namespace {

namespace json = ty::core::json;

constexpr std::array<std::pair<UpdateChannel, std::string_view>, 2> kChannels{{
    {UpdateChannel::Stable, "stable"},
    {UpdateChannel::Beta, "beta"},
}};

constexpr std::array<std::pair<PackageKind, std::string_view>, 4> kKinds{{
    {PackageKind::Nsis, "nsis"},
    {PackageKind::Exe, "exe"},
    {PackageKind::Dmg, "dmg"},
    {PackageKind::Pkg, "pkg"},
}};

// Every read failure of a manifest collapses into the same error.
template <class T, class E>
std::optional<T> take(std::expected<T, E> read) {
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::optional<UpdatePackage> read_package(const json::Value& value) {
  auto object = value.object("struct UpdatePackage");
  if (!object) return std::nullopt;
  auto platform = take(object->required<std::string>("platform"));
  auto version = take(object->required<std::string>("version"));
  auto kind_text = take(object->required<std::string>("kind"));
  auto url = take(object->required<std::string>("url"));
  auto sha = take(object->required<std::string>("sha256Hex"));
  // All five fields are required. They are tested together, so which one was missing or of the
  // wrong type is not recorded.
  if (!platform || !version || !kind_text || !url || !sha) return std::nullopt;
  auto kind = kind_from_name(*kind_text);
  if (!kind) return std::nullopt;
  return UpdatePackage{std::move(*platform), std::move(*version), *kind, std::move(*url),
                       std::move(*sha)};
}

}  // namespace

std::string_view channel_name(UpdateChannel channel) {
  for (const auto& [value, name] : kChannels) {
    if (value == channel) return name;
  }
  // Reached only for a value that has no row in the table.
  return "stable";
}

std::string_view kind_name(PackageKind kind) {
  for (const auto& [value, name] : kKinds) {
    if (value == kind) return name;
  }
  return "exe";
}

// The match is exact and case-sensitive: "beta" is found, "Beta" gives nullopt.
std::optional<UpdateChannel> channel_from_name(std::string_view text) {
  for (const auto& [value, name] : kChannels) {
    if (name == text) return value;
  }
  return std::nullopt;
}

std::optional<PackageKind> kind_from_name(std::string_view text) {
  for (const auto& [value, name] : kKinds) {
    if (name == text) return value;
  }
  return std::nullopt;
}

std::expected<UpdateManifest, UpdateError> parse_manifest(std::string_view text) {
  const auto fail = std::unexpected(UpdateError::invalid_json());
  // Checked before parsing, so the parser never works on more than kMaxManifestBytes; a text of
  // exactly that size is still accepted.
  if (text.size() > kMaxManifestBytes) return fail;
  auto root = json::parse(text);
  if (!root) return fail;
  auto object = root->object("struct UpdateManifest");
  if (!object) return fail;

  auto schema = take(object->required<std::uint32_t>("schema"));
  auto channel_text = take(object->required<std::string>("channel"));
  auto app = take(object->required<std::string>("app"));
  auto package_values = object->required_array("packages");
  // This is an optional inside an optional: the outer one is empty when the read failed, the inner
  // one when the field is absent. Only the outer case fails the parse.
  auto signature = take(object->optional<std::string>("signatureHex"));
  if (!schema || !channel_text || !app || !package_values || !signature) return fail;
  auto channel = channel_from_name(*channel_text);
  if (!channel) return fail;

  UpdateManifest manifest;
  manifest.schema = *schema;
  manifest.channel = *channel;
  manifest.app = std::move(*app);
  // A manifest without a signature parses with an empty string here; verify_manifest is the step
  // that rejects it.
  manifest.signature_hex = signature->value_or(std::string());
  manifest.packages.reserve(package_values->size());
  for (const json::Value& value : *package_values) {
    auto package = read_package(value);
    // One bad package rejects the whole manifest, including the packages already read.
    if (!package) return fail;
    manifest.packages.push_back(std::move(*package));
  }
  return manifest;
}

}  // namespace ty::update
