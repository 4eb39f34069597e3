#pragma once
// The places a user starts browsing from on this platform: "/" and the mount
// points of removable and extra file systems (under /media, /run/media, /mnt).
#include <filesystem>
#include <string>
#include <vector>

namespace ty::desktop::files::platform {

// "/" first, then the mount points found in `mount_table` (a file in the
// format of /proc/self/mounts) under the three folders, in table order,
// without repeats. A table that cannot be read gives just "/".
std::vector<std::string> mounted_roots(const std::filesystem::path& mount_table);

}  // namespace ty::desktop::files::platform
