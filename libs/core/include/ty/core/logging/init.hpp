#pragma once
// Starting the process's logs.
#include <expected>
#include <filesystem>
#include <string_view>

#include "ty/core/errors.hpp"
#include "ty/core/logging/facility.hpp"

namespace ty::core {

// Creates `logs_dir`, opens "<role_name>.log", "network.log" and
// "security.log" in it for appending, builds the level filter from
// `level_directives` ("info" when they do not parse), installs the facility
// for the whole process and logs "structured logging started (PHASE 33)".
// role_name is "client" or "viewer". Fails with LogDirectory for the
// directory or a file, and with Logging when a facility is already installed
// (the files have then been created, nothing is installed and nothing logged).
// With a rotation, each file is kept within its size (see LogRotation).
[[nodiscard]] std::expected<void, CoreError> init_logging(const std::filesystem::path& logs_dir,
                                                          std::string_view role_name,
                                                          std::string_view level_directives,
                                                          LogRotation rotation = {});

}  // namespace ty::core
