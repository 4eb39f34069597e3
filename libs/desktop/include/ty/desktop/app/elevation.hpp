#pragma once
// Whether the process runs with administrator rights, and restarting the
// program with them.
#include <expected>
#include <filesystem>
#include <string>

namespace ty::desktop::app {

enum class RelaunchError { Declined, LaunchFailed };

// "Yönetici izni verilmedi." / "Uygulama yönetici olarak başlatılamadı."
std::string to_string(RelaunchError error);

// On Linux: the effective user is root.
bool is_elevated();

// What an elevated restart starts: the elevation helper (found on PATH when
// it has no slash) with the program as its only argument, no shell.
struct RelaunchPlan {
  std::string launcher = "pkexec";
  std::filesystem::path program;  // empty: the running program's own file
};

// Starts the program again with administrator rights and returns once the
// helper has handed over to it. Declined when the user dismissed the
// authentication dialog, LaunchFailed when the program's path is unknown,
// the helper cannot be started or it refused for another reason.
std::expected<void, RelaunchError> relaunch_as_admin(const RelaunchPlan& plan = {});

}  // namespace ty::desktop::app
