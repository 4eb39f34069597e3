// Start-up of both roles in a private home: the built-in defaults, a logging
// failure that is not fatal, and the failures that end the process with 101.
// Each case runs in a child process (logging is set up once per process).
#include <cstdlib>
#include <iostream>
#include <optional>

#include <gtest/gtest.h>

#include "ty/core/logging/log.hpp"
#include "ty/desktop/app/bootstrap.hpp"
#include "ty/testing/temp_dir.hpp"

namespace ty::desktop::app {
namespace {

class Bootstrap : public ::testing::Test {
 protected:
  // Death tests re-run this binary for the child: the child finds the
  // parent's folder through the environment.
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (const char* inherited = std::getenv("TY_BOOTSTRAP_TEST_HOME")) {
      home_ = inherited;
    } else {
      owned_.emplace();
      home_ = owned_->path();
      ::setenv("TY_BOOTSTRAP_TEST_HOME", home_.c_str(), 1);
    }
    ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (owned_) ::unsetenv("TY_BOOTSTRAP_TEST_HOME");
  }
  std::filesystem::path role_dir(const char* role) const {
    return home_ / "data" / "tessary" / role;
  }
  std::optional<ty::testing::TempDir> owned_;
  std::filesystem::path home_;
};

// Runs start-up in the child and prints what the test checks.
void start_and_report(bool viewer) {
  auto prepared = prepare_app(viewer);
  if (!prepared) {
    std::cerr << "unexpected failure\n";
    std::exit(2);
  }
  const AppState& s = *prepared->state;
  std::cerr << "title=" << prepared->main_window_title << " config=" << s.config_source
            << " branding=" << s.branding_source << " role=" << role_name(s.role)
            << " ready=" << s.startup.ready_ms.has_value() << std::endl;
  core::log_info("ty_desktop", "marker after start-up");
  prepared->state->shutdown();
  std::exit(0);
}

TEST_F(Bootstrap, BuiltInDefaultsForBothRoles) {
  EXPECT_EXIT(start_and_report(false), ::testing::ExitedWithCode(0),
              "config=embedded:config/app.toml branding=embedded:config/branding.json "
              "role=client ready=1");
  EXPECT_TRUE(
      std::filesystem::exists(role_dir("Tessary Client") / "data" / "device-identity.json"));
  EXPECT_FALSE(std::filesystem::exists(role_dir("Tessary Client") / "data" / "viewer-book.json"));
  const std::string log =
      ty::testing::read_file(role_dir("Tessary Client") / "data" / "logs" / "client.log");
  EXPECT_NE(log.find("application bootstrap complete"), std::string::npos) << log;
  EXPECT_NE(log.find("embedded:config/app.toml"), std::string::npos) << log;

  EXPECT_EXIT(start_and_report(true), ::testing::ExitedWithCode(0), "role=viewer ready=1");
  EXPECT_FALSE(
      std::filesystem::exists(role_dir("Tessary Viewer") / "data" / "device-identity.json"));
  // The viewer's start-up writes its address book at once.
  EXPECT_TRUE(std::filesystem::exists(role_dir("Tessary Viewer") / "data" / "viewer-book.json"));
}

TEST_F(Bootstrap, ALoggingFailureIsNotFatal) {
  // A folder where the role's log file should be.
  std::filesystem::create_directories(role_dir("Tessary Client") / "data" / "logs" / "client.log");
  EXPECT_EXIT(start_and_report(false), ::testing::ExitedWithCode(0),
              "logging init: log directory .*client.log(.|\n)*role=client");
  EXPECT_FALSE(
      std::filesystem::exists(role_dir("Tessary Client") / "data" / "logs" / "network.log"));
}

TEST_F(Bootstrap, StartUpFailuresExitWith101AndTheirMessage) {
  struct Case {
    const char* file;
    const char* text;
    const char* message;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"data/device-identity.json", "{not json", "uygulama başlatılamadı: identity: "},
           {"config/app.toml", "[app\nphase = 1", "uygulama başlatılamadı: config: "},
           {"config/branding.json", "{\"appName\": 5}", "uygulama başlatılamadı: branding: "},
       }) {
    std::filesystem::remove_all(home_ / "data");
    ty::testing::write_file(role_dir("Tessary Client") / c.file, c.text);
    EXPECT_EXIT((void)bootstrap(false), ::testing::ExitedWithCode(101), c.message) << c.file;
  }
}

}  // namespace
}  // namespace ty::desktop::app
