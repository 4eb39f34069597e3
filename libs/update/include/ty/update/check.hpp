#pragma once
// Loading the manifest from its source, choosing the package for this
// program, and the update check.
//
//   ty::update::UpdateContext context{fetcher};
//   auto status = ty::update::check_update(context, source, key_hex, "client", "0.1.0",
//                                          ty::update::is_beta_channel(channel_setting));
//
// Nothing is cached: every call loads the manifest again and verifies it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ty/update/fetcher.hpp"
#include "ty/update/manifest.hpp"
#include "ty/update/update_error.hpp"

namespace ty::update {

// The platform whose packages this program takes: "windows" on Windows,
// "linux" here.
#ifdef _WIN32
inline constexpr std::string_view kOwnPlatform = "windows";
#else
inline constexpr std::string_view kOwnPlatform = "linux";
#endif

struct UpdateLimits {
  std::uint64_t manifest_max_bytes = kMaxManifestBytes;
  std::uint64_t package_max_bytes = 512'000'000;
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds manifest_read_timeout{30'000};
  std::chrono::milliseconds package_read_timeout{120'000};
  int max_redirects = 5;
};

// Bytes of a package download so far, and the length the server announced
// when it announced one.
struct DownloadProgress {
  std::uint64_t received = 0;
  std::optional<std::uint64_t> announced_total;
};

// What the update operations are given besides their arguments.
struct UpdateContext {
  // Fetches URL sources and packages; may be null when only file sources
  // are used (a URL then fails with Network).
  std::shared_ptr<const HttpFetcher> fetcher;
  UpdateLimits limits{};
  // Called on the downloading thread after each piece of a package.
  std::function<void(const DownloadProgress&)> on_progress{};
};

// The manifest's bytes from `source`, which is trimmed first:
//   - blank: Config "manifest kaynağı boş";
//   - "https://..." (exactly this lower-case prefix): fetched; "http://..."
//     only when the host is the local machine, otherwise Config
//     "manifest kaynağı düz http ile yalnızca yerel adresten okunabilir".
//     A failed fetch or an answer of 400 or more is Network; the body must
//     be valid UTF-8 (Network) and is returned exactly as received;
//   - anything else is a file path, which must be absolute (Config
//     "manifest kaynağı mutlak bir yol olmalı"); the file is read (Io), a
//     leading UTF-8 byte-order mark removed.
// Bodies and files longer than the manifest limit are refused (Network, Io).
[[nodiscard]] std::expected<std::string, UpdateError> load_manifest_text(
    const UpdateContext& context, std::string_view source);

// Beta exactly when the text is "beta" in any ASCII letter case (no
// trimming); stable for anything else.
UpdateChannel is_beta_channel(std::string_view configured_channel);

// True when the texts are equal ignoring ASCII letter case.
bool equals_ascii_ignoring_case(std::string_view a, std::string_view b);

// The first package for `platform` (ASCII case ignored), provided the
// manifest is for `app_name` (ASCII case ignored) and for `channel`.
[[nodiscard]] std::optional<UpdatePackage> find_package(const UpdateManifest& manifest,
                                                        std::string_view app_name,
                                                        UpdateChannel channel,
                                                        std::string_view platform);

struct UpdateStatus {
  bool update_available = false;
  std::string current_version;
  std::string latest_version;
  UpdateChannel channel = UpdateChannel::Stable;
  PackageKind package_kind = PackageKind::Exe;
  bool verified = true;
  // "0.1.0 → 0.2.0" when newer, otherwise "güncel".
  std::string detail;

  bool operator==(const UpdateStatus&) const = default;
};

// Loads and verifies the manifest, chooses the package for this platform
// (none: NoPackage) and compares its version with `current_version`.
[[nodiscard]] std::expected<UpdateStatus, UpdateError> check_update(
    const UpdateContext& context, std::string_view source, std::string_view key_text,
    std::string_view app_name, std::string_view current_version, UpdateChannel channel);

// The verified manifest and its package for this platform, as the check,
// the download and the install step all start.
struct ChosenPackage {
  UpdateManifest manifest;
  UpdatePackage package;
};
[[nodiscard]] std::expected<ChosenPackage, UpdateError> load_verified_package(
    const UpdateContext& context, std::string_view source, std::string_view key_text,
    std::string_view app_name, UpdateChannel channel);

}  // namespace ty::update
