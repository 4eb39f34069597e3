/*
 * Starts logging for the process: creates the directory, opens the log files, installs the
 * facility and writes a first event. A failure ends the sequence with an error. Once a facility is
 * installed, further calls are refused, though only after their directory and files have been
 * created or opened.
 */
#include "ty/core/logging/init.hpp"

#include "ty/core/app_info.hpp"
#include "ty/core/logging/facility.hpp"
#include "ty/core/paths.hpp"

namespace ty::core {

namespace {
constexpr std::string_view kTarget = "ty_core::logging";
}

std::expected<void, CoreError> init_logging(const std::filesystem::path& logs_dir,
                                            std::string_view role_name,
                                            std::string_view level_directives,
                                            LogRotation rotation) {
  if (auto error = create_private_directories(logs_dir)) {
    return std::unexpected(CoreError::log_directory(logs_dir, error));
  }
  LogFacilityOptions options;
  // Descriptor 2 is standard error, so lines that pass the filter are copied there too.
  options.text_copy_fd = 2;
  options.text_colours = text_colours_from_environment();
  options.rotation = rotation;
  auto facility =
      LogFacility::open(logs_dir, role_name, LevelFilter::from_config(level_directives), options);
  if (!facility) return std::unexpected(facility.error());

  // Taken before the move empties the pointer. It stays valid after a successful install, which
  // keeps the facility for the rest of the process.
  LogFacility& installed = **facility;
  if (!install_log_facility(std::move(*facility))) {
    return std::unexpected(
        CoreError::logging("a process-wide logging facility is already installed"));
  }
  // emit() filters too; asking first avoids building the fields for nothing.
  if (installed.enabled(LogLevel::Info, kTarget)) {
    installed.emit(LogLevel::Info, kTarget, "structured logging started (PHASE 33)",
                   {{"app", std::string(role_name)},
                    {"phase", int{kBackendPhase}},
                    {"app_log", installed.file_path(LogCategory::General).string()},
                    {"network_log", installed.file_path(LogCategory::Network).string()},
                    {"security_log", installed.file_path(LogCategory::Security).string()}});
  }
  return {};
}

}  // namespace ty::core
