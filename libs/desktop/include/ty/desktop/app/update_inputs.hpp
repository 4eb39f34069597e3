#pragma once
// The inputs the update commands choose for the updater: where the signed
// manifest comes from, the key that verifies it, the channel and the name
// the manifest must carry.
#include <filesystem>
#include <string>
#include <string_view>

namespace ty::desktop::app {

inline constexpr std::string_view kCurrentVersion = "0.1.0";
inline constexpr std::string_view kUpdateNotConfigured = "Güncelleme yapılandırılmamış.";
inline constexpr std::string_view kUpdateFailed = "Güncelleme doğrulanamadı veya uygulanamadı.";

// The trimmed `manifest_url`: empty; a web address ("http://", "https://",
// written in lower case) or an absolute path as it stands; otherwise the file
// of that name in the data directory when one exists there, else the text
// unchanged.
std::string resolve_manifest_url(std::string_view manifest_url,
                                 const std::filesystem::path& data_dir);

// The trimmed configured key, or the built-in key when none is configured.
std::string update_public_key(std::string_view configured_key);

// The key compiled into the program; empty in this build, so that without a
// configured key every verification fails.
std::string_view builtin_update_key();

}  // namespace ty::desktop::app
