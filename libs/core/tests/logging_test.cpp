/*
 * Follows a log event from the level filter through its category into one of three files. Table
 * tests check log_category and LevelFilter by themselves; the FacilityTest fixture then opens a
 * LogFacility in its own TempDir, emits events and reads the files back. Most of these reads
 * happen while the facility is still open, so they rely on an event being in its file when emit
 * returns. The closing tests cover the colour setting and the scope that connects the free log
 * functions to a facility.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "ty/core/logging/category.hpp"
#include "ty/core/logging/facility.hpp"
#include "ty/core/logging/level_filter.hpp"
#include "ty/core/logging/log.hpp"
#include "ty/testing/temp_dir.hpp"

namespace ty::core {
namespace {

using ty::testing::read_file;
using ty::testing::TempDir;

// The newline at the end of the text yields no empty extra entry, so the size equals the number of
// events. A raw newline inside an event would show up as one line too many.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(LogCategory, RoutesTargetsToTheirFiles) {
  struct Case {
    const char* target;
    LogCategory category;
  };
  // Matching ignores letter case but respects word borders: "network::x" is a network target,
  // "networks" is not. Some words count only after a "::", so "identity" is general while
  // "::identity" is security, and "signal" alone is general too. A security word decides even
  // behind a network prefix, as in "ty_relay::presence".
  const Case cases[] = {
      // Targets of the program's own modules.
      {"ty_desktop", LogCategory::General},
      {"ty_desktop::viewer", LogCategory::General},
      {"ty_core::logging", LogCategory::General},
      {"network", LogCategory::Network},
      {"ty_desktop::channel", LogCategory::Network},
      {"ty_desktop::directory", LogCategory::Network},
      {"ty_desktop::relaybridge", LogCategory::Network},
      {"ty_desktop::signal", LogCategory::Network},
      {"ty_desktop::stream", LogCategory::Network},
      {"ty_relay::path", LogCategory::Network},
      {"ty_relay::ws_sync", LogCategory::Network},
      {"ty_networking::http", LogCategory::Network},
      {"ty_signaling", LogCategory::Network},
      {"security", LogCategory::Security},
      {"ty_authentication::identity", LogCategory::Security},
      {"ty_authentication::runtime", LogCategory::Security},
      // Letter case, prefixes and near misses.
      {"Security", LogCategory::Security},
      {"SECURITY", LogCategory::Security},
      {"SECURITY::AUDIT", LogCategory::Security},
      {"security::", LogCategory::Security},
      {"security_audit", LogCategory::General},
      {"networks", LogCategory::General},
      {"network::x", LogCategory::Network},
      {"NETWORK::X", LogCategory::Network},
      {"network::", LogCategory::Network},
      {"identity", LogCategory::General},
      {"a::identity", LogCategory::Security},
      {"::identity", LogCategory::Security},
      {"x::auth", LogCategory::Security},
      {"x::authorize", LogCategory::Security},
      {"ty_core::user_error", LogCategory::Security},
      {"account_lockout", LogCategory::Security},
      {"ty_security", LogCategory::Security},
      // Security words win over network words.
      {"ty_relay::presence", LogCategory::Security},
      {"ty_networking::auth", LogCategory::Security},
      {"", LogCategory::General},
      {"signal", LogCategory::General},
  };
  for (const auto& c : cases) {
    // The quotes make the empty target visible in a failure message.
    EXPECT_EQ(log_category(c.target), c.category) << '"' << c.target << '"';
  }
}

TEST(LevelFilter, DirectivesChooseByLongestTargetPrefix) {
  struct Case {
    const char* directives;
    LogLevel level;
    const char* target;
    bool enabled;
  };
  // With "error,ty_relay=debug" the target ty_relay::ws_sync matches the ty_relay entry and passes
  // at debug, while ty_desktop has just the bare error level and loses even warnings. For
  // ty_desktop::stream the longer entry wins whether it is written before or after ty_desktop.
  const Case cases[] = {
      {"info", LogLevel::Info, "anything", true},
      {"info", LogLevel::Debug, "anything", false},
      {"info", LogLevel::Error, "", true},
      {"WARN", LogLevel::Info, "ty_desktop", false},
      {"WARN", LogLevel::Warn, "ty_desktop", true},
      {"off", LogLevel::Error, "security", false},
      {"trace", LogLevel::Trace, "x", true},
      {"error,ty_relay=debug", LogLevel::Debug, "ty_relay::ws_sync", true},
      {"error,ty_relay=debug", LogLevel::Debug, "ty_desktop", false},
      {"error,ty_relay=debug", LogLevel::Warn, "ty_desktop", false},
      {"ty_relay=debug", LogLevel::Error, "ty_desktop", false},  // no bare level: off
      {"ty_desktop=warn,ty_desktop::stream=trace", LogLevel::Trace, "ty_desktop::stream", true},
      {"ty_desktop=warn,ty_desktop::stream=trace", LogLevel::Info, "ty_desktop::signal", false},
      {"ty_desktop::stream=trace,ty_desktop=warn", LogLevel::Trace, "ty_desktop::stream", true},
      {"ty_desktop=off,debug", LogLevel::Error, "ty_desktop::viewer", false},
      {"ty_desktop=off,debug", LogLevel::Debug, "security", true},
      {" info , ty_relay = trace ", LogLevel::Trace, "ty_relay", true},
      {"info,", LogLevel::Info, "x", true},
      {"debug,warn", LogLevel::Info, "x", false},  // the last bare level counts
  };
  for (const auto& c : cases) {
    auto filter = LevelFilter::parse(c.directives);
    // Fatal, because the next check dereferences the filter.
    ASSERT_TRUE(filter.has_value()) << c.directives;
    EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled)
        << c.directives << " / " << static_cast<int>(c.level) << " / " << c.target;
  }
}

TEST(LevelFilter, UnparsableDirectivesFallBackToInfo) {
  // The inputs cover no entry, unknown levels, a missing level or target, a second equals sign, a
  // blank or a span inside the target, and a number.
  for (const char* bad :
       {"", "   ", "verbose", "info,loud", "ty_relay=", "=debug", "ty_relay=debug=x",
        "ty relay=debug", "ty_relay[span]=debug", "warn,ty_relay=chatty", "5"}) {
    EXPECT_FALSE(LevelFilter::parse(bad).has_value()) << '"' << bad << '"';
    // parse reports bad text, whereas from_config returns a usable filter for the same text. Info
    // passing and Debug failing together pin the fallback to exactly info.
    const auto filter = LevelFilter::from_config(bad);
    EXPECT_TRUE(filter.enabled(LogLevel::Info, "ty_relay")) << bad;
    EXPECT_TRUE(filter.enabled(LogLevel::Error, "security")) << bad;
    EXPECT_FALSE(filter.enabled(LogLevel::Debug, "ty_relay")) << bad;
  }
  // One bad entry discards the good ones with it.
  EXPECT_FALSE(LevelFilter::from_config("error,bogus").enabled(LogLevel::Trace, "x"));
  // Had the good entry "error" survived, Info would be dropped here; that it passes shows the
  // whole text was replaced by info.
  EXPECT_TRUE(LevelFilter::from_config("error,bogus").enabled(LogLevel::Info, "x"));
}

class FacilityTest : public ::testing::Test {
 protected:
  // The default "trace" lets events of each level through, so tests about files and formats do not
  // depend on the filter.
  std::shared_ptr<LogFacility> open(std::string_view directives = "trace",
                                    LogFacilityOptions options = {-1, false}) {
    auto facility =
        LogFacility::open(dir.path(), "client", LevelFilter::from_config(directives), options);
    // A fatal assertion needs a function that returns void, so a failed open is recorded here and
    // the caller receives a null pointer.
    EXPECT_TRUE(facility.has_value());
    return facility.value_or(nullptr);
  }
  std::string file(const char* name) const { return read_file(dir.path() / name); }

  // Belongs to the fixture so that the directory is still there while the facility of the test
  // body is open.
  TempDir dir;
};

TEST_F(FacilityTest, FilesRotateBySizeKeepingTheNewestCopies) {
  LogFacilityOptions options{-1, false};
  // At most 600 bytes in a file and two older copies beside the current one.
  options.rotation = LogRotation{600, 2};
  auto facility = open("trace", options);
  // One of these lines takes about 120 bytes with its newline, so a file holds at most five.
  // Twenty lines need at least four files, one more than may be kept, which forces the oldest
  // lines out.
  for (int i = 0; i < 20; ++i) {
    facility->emit(LogLevel::Info, "ty_desktop::viewer", "line " + std::to_string(i), {});
  }
  const auto current = lines_of(file("client.log"));
  const auto first = lines_of(file("client.log.1"));
  const auto second = lines_of(file("client.log.2"));
  ASSERT_FALSE(current.empty());
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "client.log.3"));
  for (const char* name : {"client.log", "client.log.1", "client.log.2"}) {
    // The limit holds for the older copies too, so the change of file has to come before a line
    // that would not fit, not after it.
    EXPECT_LE(std::filesystem::file_size(dir.path() / name), 600u) << name;
  }
  // The newest line is in the current file and no line is cut.
  EXPECT_NE(current.back().find("line 19"), std::string::npos);
  for (const auto& line : first) EXPECT_TRUE(nlohmann::json::accept(line)) << line;
  // Without a size, files only grow.
  TempDir plain_dir;
  // Leaves the rotation option unset; 20 lines must then stay in the one file.
  auto plain =
      LogFacility::open(plain_dir.path(), "client", LevelFilter::from_config("trace"), {-1, false});
  ASSERT_TRUE(plain);
  for (int i = 0; i < 20; ++i) (*plain)->emit(LogLevel::Info, "x", "line", {});
  EXPECT_FALSE(std::filesystem::exists(plain_dir.path() / "client.log.1"));
}

TEST_F(FacilityTest, JsonLineShape) {
  auto facility = open();
  // The message ends in a newline and contains quotes, and the fields mix unsigned, signed,
  // boolean and text values, so both escaping and number output are exercised.
  facility->emit(LogLevel::Warn, "ty_desktop::viewer", "frame \"late\"\n",
                 {{"seq", 42u},
                  {"delta", -3},
                  {"ok", false},
                  {"peer", "viewer"},
                  {"path", std::string("C:\\x\ty")}});

  const auto lines = lines_of(file("client.log"));
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  // Fixes the raw text, including the order of the outer keys and a UTC time stamp with exactly
  // six fraction digits.
  const std::regex shape(
      R"(\{"timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z","level":"WARN","fields":\{"message":.*\},"target":"ty_desktop::viewer"\})");
  EXPECT_TRUE(std::regex_match(line, shape)) << line;

  // ordered_json keeps the keys as they stand in the line; the plain json type would sort them and
  // hide a wrong order.
  const auto parsed = nlohmann::ordered_json::parse(line);
  std::vector<std::string> keys;
  for (const auto& [key, value] : parsed.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "target"}));
  std::vector<std::string> field_names;
  for (const auto& [key, value] : parsed["fields"].items()) field_names.push_back(key);
  // The message comes first, then the fields in the order in which the caller gave them.
  EXPECT_EQ(field_names,
            (std::vector<std::string>{"message", "seq", "delta", "ok", "peer", "path"}));
  EXPECT_EQ(parsed["fields"]["message"], "frame \"late\"\n");
  // A number written as the string "42" would not compare equal, so this checks the JSON type as
  // well as the value.
  EXPECT_EQ(parsed["fields"]["seq"], 42);
  EXPECT_EQ(parsed["fields"]["delta"], -3);
  EXPECT_EQ(parsed["fields"]["ok"], false);
  EXPECT_EQ(parsed["fields"]["path"], "C:\\x\ty");

  EXPECT_EQ(file("network.log"), "");
  EXPECT_EQ(file("security.log"), "");
}

TEST_F(FacilityTest, EachEventReachesExactlyOneFile) {
  // Four events are emitted below, but the info filter drops the Debug one; the three that remain
  // go to one file each.
  auto facility = open("info");
  facility->emit(LogLevel::Info, "ty_desktop", "general", {});
  facility->emit(LogLevel::Error, "ty_relay::ws_sync", "network", {});
  facility->emit(LogLevel::Info, "SECURITY", "security", {});
  facility->emit(LogLevel::Debug, "security", "filtered out", {});

  const auto message_of = [](const std::string& line) {
    return nlohmann::json::parse(line)["fields"]["message"].get<std::string>();
  };
  const auto general = lines_of(file("client.log"));
  const auto network = lines_of(file("network.log"));
  const auto security = lines_of(file("security.log"));
  ASSERT_EQ(general.size(), 1u);
  ASSERT_EQ(network.size(), 1u);
  ASSERT_EQ(security.size(), 1u);
  EXPECT_EQ(message_of(general[0]), "general");
  EXPECT_EQ(message_of(network[0]), "network");
  EXPECT_EQ(message_of(security[0]), "security");
  EXPECT_EQ(nlohmann::json::parse(security[0])["target"], "SECURITY");  // not lower-cased
}

TEST_F(FacilityTest, FilesAreOwnerOnlyAndAppendedTo) {
  // Written before the facility opens, so that truncating on open would lose this line.
  dir.write("network.log", "earlier line\n");
  ::chmod((dir.path() / "network.log").c_str(), 0600);
  auto facility = open();
  facility->emit(LogLevel::Info, "network", "later line", {});

  const auto lines = lines_of(file("network.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier line");
  // client.log and security.log are created by the facility. The mode of network.log was set by
  // the test, so for that file the check shows that opening leaves it unchanged.
  for (const char* name : {"client.log", "network.log", "security.log"}) {
    struct stat info {};
    ASSERT_EQ(::stat((dir.path() / name).c_str(), &info), 0) << name;
    // The mask removes the file type bits, which st_mode holds as well.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
  }
}

TEST_F(FacilityTest, UnwritableFileIsALogDirectoryError) {
  // A directory in place of the file makes opening for writing fail for any user, which permission
  // bits would not do for root.
  std::filesystem::create_directory(dir.path() / "security.log");
  auto facility = LogFacility::open(dir.path(), "viewer", LevelFilter::from_config("info"), {});
  ASSERT_FALSE(facility.has_value());
  EXPECT_EQ(facility.error().kind(), CoreError::Kind::LogDirectory);
  EXPECT_EQ(facility.error().path(), dir.path() / "security.log");
  // The role log is opened before the security log, and it is left behind when the later open
  // fails.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "viewer.log"));
}

TEST_F(FacilityTest, LinesStayWholeAndValidWithManyThreads) {
  auto facility = open();
  constexpr int kThreads = 8;
  constexpr int kEvents = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop changes it while threads start. The facility
    // can be taken by reference, as the threads are joined before it goes away.
    threads.emplace_back([&facility, t] {
      // Padding grows from 300 to 650 characters over the 8 threads, so pieces of mixed lines
      // would hardly form valid JSON again.
      const std::string padding(300 + t * 50, 'x');
      for (int i = 0; i < kEvents; ++i) {
        facility->emit(LogLevel::Info, "network", "event", {{"thread", t}, {"pad", padding}});
      }
    });
  }
  for (auto& thread : threads) thread.join();

  const auto lines = lines_of(file("network.log"));
  // 8 threads with 200 events each must give 1600 lines: none lost, none split.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEvents));
  for (const auto& line : lines) {
    ASSERT_TRUE(nlohmann::json::accept(line)) << line;
  }
}

TEST_F(FacilityTest, HostileTextStaysOneValidLine) {
  auto facility = open();
  const std::string hostile = "a\x1b[31m\r\nb\x01\x7f \xff\xc3 \xc3\xa7";  // ESC, CR LF, bad UTF-8
  // The same text serves as the field name, so keys must be escaped and repaired like values.
  facility->emit(LogLevel::Error, "ty_desktop", hostile, {{hostile, hostile}});
  const auto lines = lines_of(file("client.log"));
  ASSERT_EQ(lines.size(), 1u);
  const auto parsed = nlohmann::json::parse(lines[0]);
  // The lone bytes FF and C3 each become the replacement character EF BF BD, while the valid pair
  // C3 A7 is kept. Control characters survive the round trip because they were escaped, not
  // removed.
  EXPECT_EQ(parsed["fields"]["message"],
            "a\x1b[31m\r\nb\x01\x7f \xEF\xBF\xBD\xEF\xBF\xBD \xc3\xa7");
  // Searches the raw line: the escape byte may be present in its escaped form but not as itself.
  EXPECT_EQ(lines[0].find('\x1b'), std::string::npos);
}

TEST_F(FacilityTest, TextCopyOnTheErrorStream) {
  const auto copy_path = dir.path() / "copy.txt";
  // Two facilities write through this one descriptor; append mode puts each write at the end of
  // the file.
  const int copy_fd = ::open(copy_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(copy_fd, 0);
  {
    // The inner block ends both facilities before the descriptor is closed, so neither can write
    // to a closed one.
    auto plain = open("info", {copy_fd, false});
    plain->emit(LogLevel::Warn, "ty_relay::path", "fell back\x1b]0;",
                {{"reason", "timeout"}, {"ms", 2500}});
    auto coloured = open("info", {copy_fd, true});
    coloured->emit(LogLevel::Error, "security", "refused", {});
    coloured->emit(LogLevel::Debug, "security", "filtered out", {});
  }
  ::close(copy_fd);

  const auto lines = lines_of(read_file(copy_path));
  // Three events were emitted, but the filter applies to the text copy too and drops the Debug
  // one.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(
          R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN ty_relay::path: fell back\\u001b\]0; reason="timeout" ms=2500)")))
      << lines[0];
  // The parts are searched one by one because colour codes may stand between them.
  EXPECT_NE(lines[1].find("\x1b["), std::string::npos);
  EXPECT_NE(lines[1].find("ERROR"), std::string::npos);
  EXPECT_NE(lines[1].find("refused"), std::string::npos);
}

TEST(TextColours, NoColorWhenSetAndNotEmpty) {
  const char* old = std::getenv("NO_COLOR");
  // Copied before the changes below, since setenv and unsetenv may invalidate the pointer from
  // getenv.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::unsetenv("NO_COLOR");
  EXPECT_TRUE(text_colours_from_environment());
  ::setenv("NO_COLOR", "", 1);
  // A variable that is set but empty counts as not set.
  EXPECT_TRUE(text_colours_from_environment());
  ::setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(text_colours_from_environment());
  // Puts the earlier state back for tests that run later in this process. The checks above are not
  // fatal, so this line is reached even when one fails.
  saved ? ::setenv("NO_COLOR", saved->c_str(), 1) : ::unsetenv("NO_COLOR");
}

TEST(LogEvent, ThreadScopeRoutesTheFreeFunctions) {
  TempDir dir;
  auto facility =
      LogFacility::open(dir.path(), "viewer", LevelFilter::from_config("warn"), {-1, false});
  ASSERT_TRUE(facility.has_value());
  {
    // The scope makes the facility current for this thread alone; the free functions take no
    // facility argument.
    LogFacilityScope scope(**facility);
    EXPECT_TRUE(log_enabled(LogLevel::Warn, "ty_desktop"));
    EXPECT_FALSE(log_enabled(LogLevel::Info, "ty_desktop"));
    log_warn("ty_desktop::viewer", "scoped", {{"n", 1}});
    log_info("ty_desktop::viewer", "below the level");
    // Another thread is not in the scope.
    std::thread([] { log_error("ty_desktop", "elsewhere"); }).join();
  }
  // The facility is still open, but with the scope gone this event no longer reaches it.
  log_error("ty_desktop", "after the scope");
  const auto lines = lines_of(read_file(dir.path() / "viewer.log"));
  // Of the four log calls just the scoped warning arrives: one was below the level, one came from
  // another thread and one came after the scope.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["fields"]["message"], "scoped");
}

}  // namespace
}  // namespace ty::core
