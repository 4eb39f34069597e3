/*
 * Loads a manifest from a URL or a local file, has it verified, picks the package for this
 * platform and reports whether its version is newer. load_verified_package fixes the order: text,
 * signature, then choice, so no field of the manifest is acted on before verification.
 * check_update builds its status on that result, and an error at an earlier step is handed on
 * unchanged. Nothing is kept between calls.
 */
#include "ty/update/check.hpp"

#include "file_io.hpp"
#include "ty/core/text.hpp"
#include "ty/update/verify.hpp"
#include "ty/update/version.hpp"

namespace ty::update {
namespace {

// Gathers a fetched body in memory and accepts every piece. It has no limit of its own; the bound
// is the max_bytes set in the request.
class StringSink final : public BodySink {
 public:
  bool write(std::span<const std::uint8_t> piece) override {
    text.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return true;
  }
  std::string text;
};

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::expected<std::string, UpdateError> load_manifest_text(const UpdateContext& context,
                                                           std::string_view source) {
  const std::string_view trimmed = core::trim_white_space(source);
  if (trimmed.empty()) return std::unexpected(UpdateError::config(ConfigProblem::EmptySource));

  const bool https = starts_with(trimmed, "https://");
  const bool http = starts_with(trimmed, "http://");
  if (https || http) {
    // Asked before fetching so that a refused http source is reported as a configuration error
    // rather than a network one. An https source goes straight to the fetcher.
    if (http && fetch_refusal(trimmed)) {
      return std::unexpected(UpdateError::config(ConfigProblem::PlainHttpSource));
    }
    if (!context.fetcher) return std::unexpected(UpdateError::network("no HTTP client was given"));
    FetchRequest request;
    request.url = std::string(trimmed);
    request.max_bytes = context.limits.manifest_max_bytes;
    request.connect_timeout = context.limits.connect_timeout;
    request.read_timeout = context.limits.manifest_read_timeout;
    request.max_redirects = context.limits.max_redirects;
    StringSink sink;
    if (auto fetched = context.fetcher->fetch(request, sink); !fetched) {
      return std::unexpected(UpdateError::network(fetched.error().message));
    }
    if (!core::is_valid_utf8(sink.text)) {
      return std::unexpected(
          UpdateError::network(redacted_url(trimmed) + ": the manifest is not valid UTF-8"));
    }
    return std::move(sink.text);
  }

  const std::filesystem::path path{std::string(trimmed)};
  if (!path.is_absolute()) {
    return std::unexpected(UpdateError::config(ConfigProblem::RelativeSource));
  }
  auto text = detail::read_file_capped(path, context.limits.manifest_max_bytes);
  if (!text) return std::unexpected(text.error());
  // A byte order mark at the start of a file is dropped, since it is not part of the JSON. The
  // signature is unaffected, as it covers the rebuilt canonical text and not the file's bytes.
  if (starts_with(*text, "\xEF\xBB\xBF")) text->erase(0, 3);
  return text;
}

// Anything but "beta" in some mix of cases, including an empty or misspelt setting, selects
// Stable.
UpdateChannel is_beta_channel(std::string_view configured_channel) {
  return equals_ascii_ignoring_case(configured_channel, "beta") ? UpdateChannel::Beta
                                                                : UpdateChannel::Stable;
}

// Folds A to Z only and does not depend on the locale. Bytes of non-ASCII letters must match
// exactly, so "İ" never equals "i".
bool equals_ascii_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The application and channel must match before a package is looked at. The first package for the
// platform wins, even when a later one has a higher version, so the manifest's order matters.
std::optional<UpdatePackage> find_package(const UpdateManifest& manifest, std::string_view app_name,
                                          UpdateChannel channel, std::string_view platform) {
  if (!equals_ascii_ignoring_case(manifest.app, app_name)) return std::nullopt;
  if (manifest.channel != channel) return std::nullopt;
  for (const UpdatePackage& package : manifest.packages) {
    if (equals_ascii_ignoring_case(package.platform, platform)) return package;
  }
  return std::nullopt;
}

std::expected<ChosenPackage, UpdateError> load_verified_package(const UpdateContext& context,
                                                                std::string_view source,
                                                                std::string_view key_text,
                                                                std::string_view app_name,
                                                                UpdateChannel channel) {
  auto text = load_manifest_text(context, source);
  if (!text) return std::unexpected(text.error());
  auto manifest = verify_manifest(*text, key_text);
  if (!manifest) return std::unexpected(manifest.error());
  auto package = find_package(*manifest, app_name, channel, kOwnPlatform);
  if (!package) return std::unexpected(UpdateError::no_package());
  // find_package returned a copy, so moving the manifest out does not disturb the package.
  return ChosenPackage{std::move(*manifest), std::move(*package)};
}

std::expected<UpdateStatus, UpdateError> check_update(
    const UpdateContext& context, std::string_view source, std::string_view key_text,
    std::string_view app_name, std::string_view current_version, UpdateChannel channel) {
  auto chosen = load_verified_package(context, source, key_text, app_name, channel);
  if (!chosen) return std::unexpected(chosen.error());
  const UpdatePackage& package = chosen->package;
  UpdateStatus status;
  // Strictly newer: with 1.9.0 installed, 1.10.0 is an update because parts compare as numbers,
  // while 1.9.0 or 1.8.5 gives false and the detail "güncel".
  status.update_available = is_newer_version(package.version, current_version);
  status.current_version = std::string(current_version);
  status.latest_version = package.version;
  status.channel = channel;
  status.package_kind = package.kind;
  // Reached only after verify_manifest succeeded; a failed check returns an error above, never a
  // status with false here.
  status.verified = true;
  status.detail = status.update_available
                      ? std::string(current_version) + " \u2192 " + package.version
                      : std::string("güncel");
  return status;
}

}  // namespace ty::update
