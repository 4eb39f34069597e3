// The viewer harness: its line protocol, and the viewer role answering
// through it without a window.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harness_protocol.hpp"
#include "ty/testing/child_process.hpp"
#include "ty/testing/temp_dir.hpp"

namespace ty::harness {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Checks the protocol functions alone, without a child process. The first call leaves out "args"
// and must still get an object, and its array id must come back as compact JSON.
TEST(HarnessProtocol, ReadsCallsStrictlyAndWritesReplies) {
  auto call = parse_command_line(R"({"id":[1,"a"],"command":"get_viewer_state"})");
  ASSERT_TRUE(call.call.has_value());
  EXPECT_EQ(call.call->id_json, R"([1,"a"])");
  EXPECT_EQ(call.call->command, "get_viewer_state");
  EXPECT_EQ(call.call->args.kind(), core::json::Kind::Object);

  // One fault each: a key given twice, no command, args that are an array, and text that is no
  // JSON at all.
  for (const char* bad : {R"({"id":1,"command":"x","args":{"a":1,"a":2}})", R"({"id":1})",
                          R"({"id":1,"command":"x","args":[1]})", "not json"}) {
    auto parsed = parse_command_line(bad);
    EXPECT_FALSE(parsed.call.has_value()) << bad;
    EXPECT_FALSE(parsed.error.empty());
  }
  // Without a command the call is refused, yet the id is kept for the error reply.
  EXPECT_EQ(parse_command_line(R"({"id":7})").id_json, "7");

  // "b" before "a" shows that the result is copied in as given, not sorted.
  EXPECT_EQ(reply_ok_line("3", R"({"b":1,"a":2})"), R"({"id":3,"ok":true,"result":{"b":1,"a":2}})");
  EXPECT_EQ(reply_error_line("null", "Kayıt \"yok\""),
            R"({"id":null,"ok":false,"error":"Kayıt \"yok\""})");
  // The length comes last because it is a new key, added once the picture is erased; the other
  // keys keep their order.
  EXPECT_EQ(event_line("screen-frame", R"({"seq":4,"jpegBase64":"QUJD","width":2})", false),
            R"({"event":"screen-frame","payload":{"seq":4,"width":2,"jpegBase64Length":4}})");
  EXPECT_EQ(event_line("screen-frame", R"({"jpegBase64":"QUJD"})", true),
            R"({"event":"screen-frame","payload":{"jpegBase64":"QUJD"}})");
}

// Runs the harness program as a child process: every call is written up front, input is closed,
// and the output is collected to its end before anything is matched by id.
TEST(HarnessProgram, AnswersCommandsAndReportsEventsWithoutAWindow) {
  ty::testing::TempDir home;
  ty::testing::ChildProcess harness(TY_VIEWER_HARNESS, {"--api-url", "https://127.0.0.1:9"},
                                    {{"XDG_DATA_HOME", (home.path() / "data").string()},
                                     {"XDG_CACHE_HOME", (home.path() / "cache").string()},
                                     {"HOME", home.path().string()},
                                     {"COMPUTERNAME", "masa-1"},
                                     {"DISPLAY", ""}});
  ASSERT_TRUE(harness.started());
  auto ready = harness.read_line(30s);
  ASSERT_TRUE(ready.has_value());
  const json hello = json::parse(*ready);
  EXPECT_EQ(hello["ready"], true);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(hello["dataDir"].get<std::string>()) /
                                      "viewer-book.json"));

  ASSERT_TRUE(harness.write_line(
      R"({"id":1,"command":"save_operator_profile","args":{"username":"op","deviceName":"d"}})"));
  ASSERT_TRUE(
      harness.write_line(R"({"id":2,"command":"toggle_favorite","args":{"targetId":"12"}})"));
  ASSERT_TRUE(harness.write_line(R"({"id":3,"command":"no_such_command"})"));
  // No id can be read from this line, so its reply comes back under null.
  ASSERT_TRUE(harness.write_line("{broken"));
  ASSERT_TRUE(harness.write_line(R"({"id":4,"command":"get_viewer_state"})"));
  // End of input ends the harness's read loop. It waits for unanswered calls before it stops, so
  // their replies are still written.
  harness.close_input();

  // Keyed by the id's JSON text, since replies come in the order the commands finish: id 1 is
  // found under "1".
  std::map<std::string, json> replies;
  std::vector<json> events;
  while (auto line = harness.read_line(30s)) {
    json message = json::parse(*line);
    if (message.contains("event")) {
      events.push_back(message);
    } else {
      replies[message["id"].dump()] = message;
    }
  }
  EXPECT_EQ(harness.wait(30s), 0);
  // Ids 1 to 4 and the null of the broken line.
  ASSERT_EQ(replies.size(), 5u);
  EXPECT_EQ(replies["1"]["ok"], true);
  EXPECT_EQ(replies["1"]["result"]["username"], "op");
  EXPECT_EQ(replies["2"]["error"], "Bağlantı kodu geçersiz.");
  // This line parses well; it is refused only at dispatch, when no handler takes the command.
  EXPECT_EQ(replies["3"]["error"], "harness: unknown command");
  EXPECT_EQ(replies["null"]["ok"], false);
  EXPECT_EQ(replies["4"]["result"]["deviceName"], "d");
  ASSERT_EQ(events.size(), 1u);  // the profile's
  EXPECT_EQ(events[0]["event"], "viewer-status");
  EXPECT_EQ(events[0]["payload"], replies["1"]["result"]);
}

}  // namespace
}  // namespace ty::harness
