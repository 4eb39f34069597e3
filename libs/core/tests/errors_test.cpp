/*
 * Checks the small core pieces that produce text for people, logs or callers: error descriptions,
 * the mapping of an internal error to a user text, the start-up clock and the JSON replies. The
 * mapping tests open a LogFacility in a temporary directory and make it current with
 * LogFacilityScope, so that the record can be read back from security.log. The replies are
 * compared as dumped text, which fixes the order of the keys as well as their values.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "ty/core/app_info.hpp"
#include "ty/core/errors.hpp"
#include "ty/core/logging/facility.hpp"
#include "ty/core/startup_clock.hpp"
#include "ty/core/time.hpp"
#include "ty/core/user_error.hpp"
#include "ty/testing/temp_dir.hpp"

namespace ty::core {
namespace {

using ty::testing::read_file;
using ty::testing::TempDir;

TEST(CoreError, DisplayTexts) {
  const std::pair<CoreError, std::string> cases[] = {
      {CoreError::config("Uygulama veri dizini belirlenemedi"),
       "config: Uygulama veri dizini belirlenemedi"},
      {CoreError::branding("missing field `colors` at line 3 column 1"),
       "branding: missing field `colors` at line 3 column 1"},
      {CoreError::log_directory("/home/u/.local/share/tessary/Tessary Client/data",
                                std::make_error_code(std::errc::permission_denied)),
       "log directory /home/u/.local/share/tessary/Tessary Client/data: Permission denied"},
      {CoreError::logging("already installed"), "logging: already installed"},
      {CoreError::identity("kimlik bozuk"), "identity: kimlik bozuk"},
      {CoreError::viewer("adres defteri okunamadı"), "viewer: adres defteri okunamadı"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(to_string(error), text);

  // The quote inside the text must come out escaped, so the debug form stays unambiguous.
  EXPECT_EQ(debug_string(CoreError::identity("a\"b")), "Identity(\"a\\\"b\")");
  // Code 5 and its message are what Linux gives for io_error.
  EXPECT_EQ(debug_string(CoreError::log_directory("/x", std::make_error_code(std::errc::io_error))),
            "LogDirectory { path: \"/x\", source: Os { category: \"generic\", code: 5, "
            "message: \"Input/output error\" } }");
}

class MapUserError : public ::testing::Test {
 protected:
  // The -1 stands where other tests pass the descriptor for the text copy, so these tests write to
  // the files alone.
  std::shared_ptr<LogFacility> facility(std::string_view directives) {
    return *LogFacility::open(dir.path(), "client", LevelFilter::from_config(directives), {-1});
  }
  // As a fixture member the directory outlives the facilities, which are local to each test body.
  TempDir dir;
};

TEST_F(MapUserError, LogsTheInternalErrorToTheSecurityLog) {
  auto log = facility("info");
  std::string shown;
  {
    // map_user_error takes no log argument; it finds the facility through this scope, which must
    // therefore be alive during the call.
    LogFacilityScope scope(*log);
    shown = map_user_error(std::make_error_code(std::errc::no_space_on_device),
                           "Güncelleme doğrulanamadı veya uygulanamadı.");
  }
  EXPECT_EQ(shown, "Güncelleme doğrulanamadı veya uygulanamadı.");

  const auto line = read_file(dir.path() / "security.log");
  // Parsing the whole file as one document also shows that a single event was written, since a
  // second line would make parse throw.
  const auto event = nlohmann::json::parse(line);
  EXPECT_EQ(event["level"], "ERROR");
  EXPECT_EQ(event["target"], "security");
  EXPECT_EQ(event["fields"]["message"], "user-facing error mapped");
  // The error field holds the plain message and the detail field the debug form with category and
  // code; 28 is the Linux number for no_space_on_device.
  EXPECT_EQ(event["fields"]["error"], "No space left on device");
  EXPECT_EQ(event["fields"]["detail"],
            "Os { category: \"generic\", code: 28, message: \"No space left on device\" }");
  EXPECT_EQ(line.find("Güncelleme"), std::string::npos);  // the user text is not the record
}

TEST_F(MapUserError, ReturnsTheTextWhateverTheLogs) {
  // No facility for this thread, then one that filters ERROR out.
  EXPECT_EQ(map_user_error(CoreError::config("x"), "Bir hata oluştu."), "Bir hata oluştu.");
  auto off = facility("off");
  LogFacilityScope scope(*off);
  EXPECT_EQ(map_user_error(CoreError::config("x"), "Bir hata oluştu."), "Bir hata oluştu.");
  // The off filter drops even ERROR, so the record is lost while the caller still gets its text.
  EXPECT_EQ(read_file(dir.path() / "security.log"), "");
}

TEST(StartupClock, WholeMillisecondsAndReadyOnlyWhenMarked) {
  using namespace std::chrono;
  auto clock = StartupClock::start();
  EXPECT_FALSE(clock.ready_ms.has_value());
  // Time is cut to whole milliseconds, not rounded: 999 microseconds give 0 and 2999 give 2.
  EXPECT_EQ(clock.elapsed_ms_at(clock.started + microseconds(999)), 0u);
  EXPECT_EQ(clock.elapsed_ms_at(clock.started + microseconds(2999)), 2u);
  // A moment before the start gives 0 instead of wrapping round to a huge unsigned number.
  EXPECT_EQ(clock.elapsed_ms_at(clock.started - seconds(1)), 0u);
  EXPECT_FALSE(clock.ready_ms.has_value());

  // Moving the start back stands in for a wait of 250 ms, so the lower bound below holds without
  // sleeping.
  clock.started -= milliseconds(250);
  const auto ready = clock.mark_ready();
  EXPECT_GE(ready, 250u);
  EXPECT_EQ(clock.ready_ms, ready);
  EXPECT_GE(clock.elapsed_ms(), ready);
}

TEST(Replies, PingIsFixedButForTheTimes) {
  // The reply takes its own time stamp, so the test brackets it between two readings instead of
  // expecting a value.
  const u128 before = unix_millis_u128();
  const auto reply = build_ping_response(17);
  const u128 after = unix_millis_u128();
  EXPECT_GE(reply.unix_ms, before);
  EXPECT_LE(reply.unix_ms, after);

  const auto json = to_json(reply);
  EXPECT_EQ(
      json.dump(),
      R"({"ok":true,"message":"pong","backend":"tessary-native","phase":36,"elapsedMs":17,"unixMs":)" +
          u128_to_string(reply.unix_ms) + "}");
}

TEST(Replies, AppInfoFollowsTheRoleAndTheConfiguredPhase) {
  // A phase other than the usual 36 shows that the number comes from the argument.
  const auto client = to_json(build_app_info(false, "Tessary", 7));
  const auto viewer = build_app_info(true, "Kavdo", 36);
  EXPECT_EQ(viewer.app_kind, "viewer");
  EXPECT_EQ(
      client.dump(),
      R"({"appKind":"client","appName":"Tessary","version":"0.1.0","phase":7,"os":"linux","arch":")" +
          viewer.arch + R"(","debug":false})");
#if defined(__x86_64__)
  EXPECT_EQ(viewer.arch, "x86_64");
#endif
}

}  // namespace
}  // namespace ty::core
