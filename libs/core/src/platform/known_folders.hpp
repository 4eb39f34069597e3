#pragma once
// The user's per-user application folders. On Linux the roaming folder is
// $XDG_DATA_HOME (or ~/.local/share) and the local one $XDG_CACHE_HOME (or
// ~/.cache); a Windows build would ask the shell for its known folders here.
#include <filesystem>
#include <optional>

namespace ty::core::platform {

enum class KnownFolder { RoamingAppData, LocalAppData };

// The folder's absolute path, or nothing when it cannot be determined.
[[nodiscard]] std::optional<std::filesystem::path> known_folder_path(KnownFolder folder);

}  // namespace ty::core::platform
