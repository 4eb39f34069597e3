#include <gtest/gtest.h>

#include <string>

#include "ty/desktop/capture_settings.hpp"

namespace ty::desktop {
namespace {

std::vector<std::uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

TEST(CaptureSettingsMessage, DefaultsAreWrittenCompactInDeclarationOrder) {
  auto message = encode_capture_settings_message(CaptureSettings{});
  ASSERT_TRUE(message);
  EXPECT_EQ(std::string(message->begin(), message->end()),
            "TYS1{\"resolution\":\"automatic\",\"fps\":\"automatic\",\"quality\":70,"
            "\"scalePercent\":100,\"monitor\":\"primary\"}");

  const CaptureSettings chosen{Resolution::p720, Fps::f60, 55, 100, "1\"\n"};
  auto round = parse_capture_settings_message(*encode_capture_settings_message(chosen));
  ASSERT_TRUE(round);
  EXPECT_EQ(*round, chosen);

  // A monitor text that is not UTF-8 cannot be written: nothing to send.
  EXPECT_FALSE(
      encode_capture_settings_message(CaptureSettings{Resolution::p720, Fps::f15, 1, 1, "\xff"}));
}

TEST(CaptureSettingsMessage, ReadingRules) {
  auto minimal = read_capture_settings(R"({"resolution":"p720","fps":"f30","quality":80})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(*minimal, (CaptureSettings{Resolution::p720, Fps::f30, 80, 100, "primary"}));

  auto extras = read_capture_settings(
      " {\"x\":{\"a\":[1,null]},\"monitor\":\"all\",\"y\":[{}],\"quality\":0,\"scalePercent\":255,"
      "\"fps\":\"automatic\",\"resolution\":\"p1080\"}\n");
  ASSERT_TRUE(extras) << extras.error();
  EXPECT_EQ(*extras, (CaptureSettings{Resolution::p1080, Fps::automatic, 0, 255, "all"}));
  EXPECT_TRUE(
      read_capture_settings("{\"resolution\":\"p720\",\"fps\":\"f30\",\"quality\":80}\r\n\t "));

  const char* refused[] = {
      R"({"resolution":"p720","fps":"f30"})",               // quality missing
      R"({"resolution":"P720","fps":"f30","quality":80})",  // capitals
      R"({"resolution":"720p","fps":"f30","quality":80})",  // the command's form
      R"({"resolution":"p720","fps":30,"quality":80})",     // bare number
      R"({"resolution":"p720","fps":"f30","quality":256})",
      R"({"resolution":"p720","fps":"f30","quality":-1})",
      R"({"resolution":"p720","fps":"f30","quality":70.5})",
      R"({"resolution":"p720","fps":"f30","quality":7e1})",
      R"({"resolution":"p720","fps":"f30","quality":null})",
      R"({"resolution":"p720","fps":"f30","quality":80,"scalePercent":null})",
      R"({"resolution":"p720","fps":"f30","quality":80,"monitor":1})",
      R"({"resolution":"p720","fps":"f30","fps":"f15","quality":80})",  // repeated key
      R"({"resolution":"p720","fps":"f30","quality":80}x)",
      R"({"resolution":"p720","fps":"f30","quality":80} {})",
      R"(["p720","f30",80])",
      "",
  };
  for (const char* body : refused) EXPECT_FALSE(read_capture_settings(body)) << body;
}

TEST(CaptureSettingsMessage, WholeMessageNeedsItsTagAndABody) {
  EXPECT_TRUE(parse_capture_settings_message(
      bytes(R"(TYS1{"resolution":"p720","fps":"f30","quality":80})")));
  EXPECT_FALSE(parse_capture_settings_message(bytes("TYS1")));
  EXPECT_FALSE(parse_capture_settings_message(bytes("TYS")));
  EXPECT_FALSE(parse_capture_settings_message(
      bytes(R"(TYFB{"resolution":"p720","fps":"f30","quality":80})")));
}

TEST(StreamFeedbackMessage, WritesAllKeysAndReadsStrictly) {
  const StreamFeedback feedback{18446744073709551615ull, 4294967295u, 15, 0, 3};
  auto message = encode_stream_feedback_message(feedback);
  ASSERT_TRUE(message);
  EXPECT_EQ(std::string(message->begin(), message->end()),
            "TYFB{\"lastSeq\":18446744073709551615,\"latencyMs\":4294967295,\"viewerFps\":15,"
            "\"backlog\":0,\"decodeMs\":3}");
  auto round = parse_stream_feedback_message(*message);
  ASSERT_TRUE(round);
  EXPECT_EQ(*round, feedback);

  const char* refused[] = {
      R"({"lastSeq":1,"latencyMs":2,"viewerFps":3,"backlog":4})",  // no decodeMs
      R"({"lastSeq":1,"latencyMs":4294967296,"viewerFps":3,"backlog":4,"decodeMs":5})",
      R"({"lastSeq":18446744073709551616,"latencyMs":2,"viewerFps":3,"backlog":4,"decodeMs":5})",
      R"({"lastSeq":1,"latencyMs":2,"viewerFps":3,"backlog":4,"decodeMs":"5"})",
      R"({"lastSeq":1,"lastSeq":1,"latencyMs":2,"viewerFps":3,"backlog":4,"decodeMs":5})",
  };
  for (const char* body : refused) EXPECT_FALSE(read_stream_feedback(body)) << body;
  EXPECT_FALSE(parse_stream_feedback_message(bytes("TYFB")));
}

}  // namespace
}  // namespace ty::desktop
