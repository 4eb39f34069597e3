#pragma once
// Where the update commands take the signed manifest from.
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

}  // namespace ty::desktop::app
