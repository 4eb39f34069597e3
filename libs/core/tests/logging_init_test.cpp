// init_logging installs its facility for the whole process, once; each case
// that installs runs in a child process of its own (a death-test fork).
#include "ty/core/logging/init.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>

#include "ty/core/logging/log.hpp"
#include "ty/testing/temp_dir.hpp"

namespace ty::core {
namespace {

using ty::testing::read_file;
using ty::testing::TempDir;

// Expects one JSON document on each line; a torn or foreign line makes parse throw and so fails
// the calling test.
std::vector<nlohmann::json> events_in(const std::filesystem::path& file) {
  std::vector<nlohmann::json> events;
  std::istringstream in(read_file(file));
  for (std::string line; std::getline(in, line);) events.push_back(nlohmann::json::parse(line));
  return events;
}

// Runs init_logging in a child process; the child exits 0 when it succeeded.
void init_in_child(const std::filesystem::path& logs_dir, const char* role, const char* level) {
  // The environment change and the installed facility end with the child, while the files it wrote
  // remain for the parent to read. The event after init_logging uses a target other than that of
  // the start-up event, which lets the level test tell the two apart.
  EXPECT_EXIT(
      {
        ::setenv("NO_COLOR", "1", 1);
        const bool ok = init_logging(logs_dir, role, level).has_value();
        log_info("ty_desktop", "after start-up");
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(InitLogging, StartsTheLogsAndAnnouncesItInTheRoleLog) {
  TempDir dir;
  // None of these nested directories exists yet, and one has a blank in its name; init_logging has
  // to create the whole path.
  const auto logs = dir.path() / "Tessary Viewer" / "data" / "logs";
  init_in_child(logs, "viewer", "info");
  init_in_child(logs, "viewer", "info");  // a second run appends

  for (const char* name : {"viewer.log", "network.log", "security.log"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(logs / name)) << name;
  }
  const auto events = events_in(logs / "viewer.log");
  // Two runs with two events each: entries 0 and 1 come from the first child, 2 and 3 from the
  // second.
  ASSERT_EQ(events.size(), 4u);
  const auto& started = events[0];
  EXPECT_EQ(started["level"], "INFO");
  EXPECT_EQ(started["target"], "ty_core::logging");
  // The fields are compared as a whole object, so an additional field fails the test as much as a
  // missing one.
  EXPECT_EQ(started["fields"],
            (nlohmann::json{{"message", "structured logging started (PHASE 33)"},
                            {"app", "viewer"},
                            {"phase", 36},
                            {"app_log", (logs / "viewer.log").string()},
                            {"network_log", (logs / "network.log").string()},
                            {"security_log", (logs / "security.log").string()}}));
  EXPECT_EQ(events[1]["fields"]["message"], "after start-up");
  EXPECT_EQ(events[2]["fields"]["message"], "structured logging started (PHASE 33)");
}

TEST(InitLogging, LevelDecidesTheStartUpEvent) {
  struct Case {
    const char* level;
    std::size_t role_log_events;
  };
  // Both events are at INFO. "warn" drops both, and the unreadable level falls back to info and
  // keeps both. With "error,ty_core=info" the start-up event passes through its target
  // ty_core::logging, while the ty_desktop event meets the bare error level, which leaves 1.
  for (const Case& c : {Case{"warn", 0}, Case{"not a level", 2}, Case{"error,ty_core=info", 1}}) {
    TempDir dir;
    init_in_child(dir.path(), "client", c.level);
    EXPECT_EQ(events_in(dir.path() / "client.log").size(), c.role_log_events) << c.level;
  }
}

TEST(InitLogging, SecondInstallFailsAndLogsNothing) {
  TempDir dir;
  const auto first = dir.path() / "first";
  const auto second = dir.path() / "second";
  // Each check has its own exit code, so a failure tells which one it was: 2 for the first
  // install, 3 for a second install that succeeded or gave another kind of error, 4 for the error
  // text.
  EXPECT_EXIT(
      {
        if (!init_logging(first, "client", "info")) std::exit(2);
        auto again = init_logging(second, "client", "info");
        if (again || again.error().kind() != CoreError::Kind::Logging) std::exit(3);
        if (!to_string(again.error()).starts_with("logging: ")) std::exit(4);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(std::filesystem::exists(second / "client.log"));  // the files were made
  EXPECT_EQ(read_file(second / "client.log"), "");
  // The one event is the start-up event of the first install; the failed second call added nothing
  // here either.
  EXPECT_EQ(events_in(first / "client.log").size(), 1u);
}

TEST(InitLogging, LogDirectoryThatCannotBeCreated) {
  TempDir dir;
  // A regular file stands where a parent directory is needed, so the path cannot be created.
  // Nothing gets installed, which is why this case can run in the test process itself.
  const auto blocker = dir.write("logs", "a file");
  auto result = init_logging(blocker / "deeper", "client", "info");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(to_string(result.error()),
            "log directory " + (blocker / "deeper").string() + ": Not a directory");
}

}  // namespace
}  // namespace ty::core
