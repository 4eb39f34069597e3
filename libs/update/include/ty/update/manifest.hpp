#pragma once
// The update manifest: a JSON object naming the application and release
// channel it serves and the installer packages that exist, signed by the
// publisher (see verify.hpp).
//
//   {"schema": 1, "channel": "stable", "app": "client",
//    "packages": [{"platform": "linux", "version": "0.2.0", "kind": "exe",
//                  "url": "https://.../setup", "sha256Hex": "<64 hex digits>"}],
//    "signatureHex": "<128 hex digits>"}
//
// Reading is strict: valid UTF-8, one object and nothing after it but white
// space, no key given twice at any level, every required member present with
// its JSON type, channel and kind only as their exact lower-case names,
// schema an integer from 0 to 4294967295. Unknown keys are skipped at every
// level and take no part in the signed text.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ty/update/update_error.hpp"

namespace ty::update {

enum class UpdateChannel : std::uint8_t { Stable, Beta };
enum class PackageKind : std::uint8_t { Nsis, Exe, Dmg, Pkg };

// "stable", "beta" / "nsis", "exe", "dmg", "pkg".
std::string_view channel_name(UpdateChannel channel);
std::string_view kind_name(PackageKind kind);
// The exact (case-sensitive) names only.
[[nodiscard]] std::optional<UpdateChannel> channel_from_name(std::string_view text);
[[nodiscard]] std::optional<PackageKind> kind_from_name(std::string_view text);

struct UpdatePackage {
  std::string platform;
  std::string version;
  PackageKind kind = PackageKind::Exe;
  std::string url;
  std::string sha256_hex;

  bool operator==(const UpdatePackage&) const = default;
};

struct UpdateManifest {
  std::uint32_t schema = 0;
  UpdateChannel channel = UpdateChannel::Stable;
  std::string app;
  std::vector<UpdatePackage> packages;
  // The signature as received; empty when the member is absent.
  std::string signature_hex;

  bool operator==(const UpdateManifest&) const = default;
};

// The largest manifest text that is read at all, in bytes.
inline constexpr std::size_t kMaxManifestBytes = 2'000'000;

// Reads a manifest under the rules above. Any failure, a text longer than
// kMaxManifestBytes included, is InvalidJson (the reader's own message is
// not kept: nothing of a refused manifest is trusted or shown).
[[nodiscard]] std::expected<UpdateManifest, UpdateError> parse_manifest(std::string_view text);

}  // namespace ty::update
