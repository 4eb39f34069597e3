#pragma once
// The Storage interface on one SQLite database in WAL mode. The schema is created
// on first open and migrated forward by its user_version.
#include <filesystem>
#include <memory>

#include "storage.hpp"

namespace ty::server {

StorageResult<std::unique_ptr<Storage>> open_sqlite_storage(const std::filesystem::path& path);

}  // namespace ty::server
