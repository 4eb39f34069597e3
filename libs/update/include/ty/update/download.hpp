#pragma once
// Downloading the chosen package into the staging folder and proving its
// SHA-256 digest.
//
// The package is written under a temporary name in the staging folder (made
// with mode 0700) while its digest is computed; only when the digest matches
// the signed one does it get its final name, which is the last segment of
// its URL cleaned like a received file's name ("update.bin" when nothing is
// left). A failed or refused download leaves no file behind.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "ty/update/check.hpp"
#include "ty/update/manifest.hpp"
#include "ty/update/update_error.hpp"

namespace ty::update {

struct StagedUpdate {
  UpdatePackage package;
  std::filesystem::path path;
};

// `base`/updates/staging.
std::filesystem::path staging_dir(const std::filesystem::path& base);

// The file name a package URL is stored under.
std::string staged_file_name(std::string_view package_url);

// Whether `digest` matches `expected_hex` (trimmed; either letter case).
[[nodiscard]] bool digest_matches(const std::array<std::uint8_t, 32>& digest,
                                  std::string_view expected_hex);

// Reads the whole file and compares its SHA-256 with `expected_hex`; Io when
// the file cannot be read, HashMismatch when the digests differ.
[[nodiscard]] std::expected<std::array<std::uint8_t, 32>, UpdateError> verify_file_sha256(
    const std::filesystem::path& path, std::string_view expected_hex);

// Loads and verifies the manifest, chooses this platform's package, creates
// the staging folder and fetches the package into it: over HTTP(S) through
// the context's fetcher (at most the package limit, Network on failure), or
// from a file path (Io). HashMismatch when the digest differs.
[[nodiscard]] std::expected<StagedUpdate, UpdateError> download_update(
    const UpdateContext& context, std::string_view source, std::string_view key_text,
    std::string_view app_name, UpdateChannel channel, const std::filesystem::path& staging_folder);

}  // namespace ty::update
