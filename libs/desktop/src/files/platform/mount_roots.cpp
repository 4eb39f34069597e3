/*
 * Reads a mount table and collects the mount points a user may browse from, starting with "/".
 * Each entry is trimmed of trailing slashes, filtered by parent folder and added unless already
 * listed.
 */
#include "files/platform/mount_roots.hpp"

#include <mntent.h>
#include <stdio.h>

#include <algorithm>
#include <memory>
#include <string_view>

namespace ty::desktop::files::platform {
namespace {

bool under_browsable_folder(std::string_view mount_point) {
  for (std::string_view folder : {"/media/", "/run/media/", "/mnt/"}) {
    // Needs something after the folder: "/mnt/usb" passes, "/mnt" does not.
    if (mount_point.size() > folder.size() && mount_point.starts_with(folder)) return true;
  }
  return false;
}

struct CloseTable {
  void operator()(FILE* table) const { ::endmntent(table); }
};

}  // namespace

std::vector<std::string> mounted_roots(const std::filesystem::path& mount_table) {
  std::vector<std::string> roots = {"/"};
  std::unique_ptr<FILE, CloseTable> table(::setmntent(mount_table.c_str(), "r"));
  if (!table) return roots;
  struct mntent entry {};
  char buffer[4096];
  while (::getmntent_r(table.get(), &entry, buffer, sizeof buffer) != nullptr) {
    // Copied into a string because the next getmntent_r call reuses the buffer.
    std::string point = entry.mnt_dir;
    while (point.size() > 1 && point.back() == '/') point.pop_back();
    if (!under_browsable_folder(point)) continue;
    // The same point can appear several times when file systems are mounted over each other.
    if (std::find(roots.begin(), roots.end(), point) == roots.end())
      roots.push_back(std::move(point));
  }
  return roots;
}

}  // namespace ty::desktop::files::platform
