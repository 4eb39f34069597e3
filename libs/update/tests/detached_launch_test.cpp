// The installer launch for real: a test installer script started detached,
// confirmed by the marker file it writes.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "signing.hpp"
#include "ty/testing/temp_dir.hpp"
#include "ty/update/install.hpp"
#include "ty/update/process_launcher.hpp"

namespace ty::update {
namespace {

namespace fs = std::filesystem;
using ty::testing::TempDir;

// Polls for the file the installer writes, for at most thirty seconds.
std::string wait_for_marker(const fs::path& marker) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(marker)) return ty::testing::read_file(marker);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

// An installer that records its arguments, its session and whether
// descriptor 37 reached it, then renames the record into place so the
// test never reads half a file.
std::string installer_script(const fs::path& marker) {
  const std::string m = marker.string();
  return "#!/bin/sh\n"
         "{\n"
         "  for a in \"$@\"; do printf 'arg:%s\\n' \"$a\"; done\n"
         "  printf 'pid:%s\\n' $$\n"
         "  if [ -e /proc/$$/fd/37 ]; then echo fd37:open; else echo fd37:closed; fi\n"
         "  printf 'stat:'; cat /proc/$$/stat\n"
         "} > '" +
         m +
         ".part'\n"
         "mv '" +
         m + ".part' '" + m + "'\n";
}

fs::path write_executable(const TempDir& dir, const std::string& name, const std::string& text) {
  const fs::path path = dir.write(name, text);
  ::chmod(path.c_str(), 0700);
  return path;
}

// The session id field of /proc/<pid>/stat text.
std::string session_of(const std::string& stat_line) {
  std::istringstream fields(stat_line.substr(stat_line.rfind(')') + 2));
  std::string state, ppid, pgrp, session;
  fields >> state >> ppid >> pgrp >> session;
  return session;
}

std::string line_value(const std::string& record, const std::string& key) {
  std::istringstream lines(record);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
  }
  return {};
}

TEST(DetachedLaunch, StartsInANewSessionWithItsArgumentsAndNoInheritedDescriptors) {
  TempDir dir;
  const fs::path marker = dir.path() / "marker";
  const fs::path installer = write_executable(dir, "installer.sh", installer_script(marker));
  // A descriptor that is not close-on-exec must still not reach the installer.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  ASSERT_EQ(::dup2(leaked, 37), 37);
  ::close(leaked);

  const std::vector<std::string> args = {"/S", "two words", "$(touch injected); `x` | y"};
  auto started = DetachedProcessLauncher().launch_detached(installer, args);
  ::close(37);
  ASSERT_TRUE(started) << started.error().message();

  // No child of ours is left to reap: the intermediate is gone already.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  const std::string record = wait_for_marker(marker);
  ASSERT_FALSE(record.empty()) << "the installer did not run";
  EXPECT_NE(record.find("arg:/S\narg:two words\narg:$(touch injected); `x` | y\n"),
            std::string::npos)
      << record;
  EXPECT_FALSE(fs::exists(dir.path() / "injected"));
  EXPECT_EQ(line_value(record, "fd37"), "closed");
  // A session of its own (led by the intermediate child, which is gone), so
  // it is not ended with ours.
  EXPECT_NE(session_of(line_value(record, "stat")), std::to_string(::getsid(0)));
}

TEST(DetachedLaunch, ReportsAProgramThatCannotStart) {
  TempDir dir;
  const fs::path not_executable = dir.write("plain.sh", "#!/bin/sh\nexit 0\n");
  ::chmod(not_executable.c_str(), 0600);
  const DetachedProcessLauncher launcher;
  const std::pair<fs::path, std::errc> cases[] = {
      {not_executable, std::errc::permission_denied},
      {dir.path() / "absent", std::errc::no_such_file_or_directory},
  };
  for (const auto& [program, code] : cases) {
    auto started = launcher.launch_detached(program, {});
    ASSERT_FALSE(started) << program;
    EXPECT_EQ(started.error(), std::make_error_code(code)) << program;
  }
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(DetachedLaunch, InstallStepStartsTheVerifiedPrivateCopy) {
  TempDir dir;
  const fs::path marker = dir.path() / "installed";
  const std::string package = installer_script(marker);
  const fs::path package_file = dir.write("downloads/tessary-setup.sh", package);  // not executable
  const testing::TestSigner signer;
  const fs::path manifest =
      dir.write("manifest.json", signer.signed_manifest(testing::one_package_manifest(
                                     "https://h/tessary-setup.sh", testing::sha256_hex(package))));
  const fs::path staging = dir.path() / "data" / "updates" / "staging";

  auto plan = install_verified_update(UpdateContext{}, manifest.string(), signer.public_key_hex(),
                                      "client", UpdateChannel::Stable, package_file.string(),
                                      staging, DetachedProcessLauncher());
  ASSERT_TRUE(plan) << debug_string(plan.error());
  const std::string record = wait_for_marker(marker);
  ASSERT_FALSE(record.empty()) << "the installer did not run";
  EXPECT_NE(record.find("arg:/S\narg:/quiet\n"), std::string::npos) << record;
  EXPECT_EQ(plan->kind, "linux-exe");
  EXPECT_EQ(fs::path(plan->command).parent_path().parent_path(), staging);
}

}  // namespace
}  // namespace ty::update
