// The elevated restart against stand-in elevation helpers: a dismissed
// dialog, a refusal, a helper that cannot start and a hand-over.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ty/desktop/app/elevation.hpp"
#include "ty/testing/temp_dir.hpp"

namespace ty::desktop::app {
namespace {

// Writes small shell scripts that play the elevation helper and the program it should start, then
// checks how relaunch_as_admin turns each helper's behaviour into a result. Exit status 126 must
// become Declined, while 127 and a helper that cannot be found must both become LaunchFailed. The
// scripts are made executable for the owner, as they are run as programs.
std::string script(const ty::testing::TempDir& dir, const std::string& name,
                   const std::string& body) {
  auto path = dir.write(name, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0700);
  return path.string();
}

TEST(Elevation, RootIsElevated) {
  // Compared with the effective user id, so the test holds both for root and for an ordinary user.
  EXPECT_EQ(is_elevated(), ::geteuid() == 0);
}

TEST(Elevation, RelaunchOutcomes) {
  ty::testing::TempDir dir;
  const std::string program = script(dir, "tessary-client", "exec sleep 5");
  ::mkdir((dir.path() / "dismissed").c_str(), 0700);
  ::mkdir((dir.path() / "refused").c_str(), 0700);
  ::mkdir((dir.path() / "agreed").c_str(), 0700);
  const std::string dismissed = script(dir, "dismissed/pkexec", "exit 126");
  const std::string refused = script(dir, "refused/pkexec", "exit 127");
  // Plays the person agreeing: exec turns the helper into the program given as its first argument,
  // which then stays up for five seconds.
  const std::string agreed = script(dir, "agreed/pkexec", "exec \"$1\"");

  EXPECT_EQ(relaunch_as_admin({dismissed, program}).error(), RelaunchError::Declined);
  EXPECT_EQ(relaunch_as_admin({refused, program}).error(), RelaunchError::LaunchFailed);
  EXPECT_EQ(relaunch_as_admin({(dir.path() / "absent").string(), program}).error(),
            RelaunchError::LaunchFailed);
  EXPECT_EQ(relaunch_as_admin({"no-such-elevation-helper-xyz", program}).error(),
            RelaunchError::LaunchFailed);
  EXPECT_TRUE(relaunch_as_admin({agreed, program}).has_value());
  EXPECT_EQ(to_string(RelaunchError::Declined), "Yönetici izni verilmedi.");
  EXPECT_EQ(to_string(RelaunchError::LaunchFailed), "Uygulama yönetici olarak başlatılamadı.");
}

}  // namespace
}  // namespace ty::desktop::app
