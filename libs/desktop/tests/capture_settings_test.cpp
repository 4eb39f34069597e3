/*
 * Checks two tagged text messages, capture settings and stream feedback, by encoding values,
 * comparing the exact text and reading it back. Encoding and whole-message parsing work on bytes
 * that carry a four-character tag before a JSON object, while the read functions take the bare
 * JSON. The refused cases call the read functions directly, because their result carries a
 * SteeringReadError naming the member at fault. Both messages share that error type, so the two
 * tables have the same shape.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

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

  // The monitor text holds a quote and a line feed, which JSON has to escape, so the round trip
  // breaks if either side treats the text as raw.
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
  ASSERT_TRUE(minimal) << steering_read_error_text(minimal.error());
  // scalePercent and monitor were left out of the input and take their defaults, 100 and
  // "primary"; the other three members are required.
  EXPECT_EQ(*minimal, (CaptureSettings{Resolution::p720, Fps::f30, 80, 100, "primary"}));

  // Unknown members are skipped even when nested, and members may come in any order. The numbers 0
  // and 255 are the two ends of the accepted range.
  auto extras = read_capture_settings(
      " {\"x\":{\"a\":[1,null]},\"monitor\":\"all\",\"y\":[{}],\"quality\":0,\"scalePercent\":255,"
      "\"fps\":\"automatic\",\"resolution\":\"p1080\"}\n");
  ASSERT_TRUE(extras) << steering_read_error_text(extras.error());
  EXPECT_EQ(*extras, (CaptureSettings{Resolution::p1080, Fps::automatic, 0, 255, "all"}));
  EXPECT_TRUE(
      read_capture_settings("{\"resolution\":\"p720\",\"fps\":\"f30\",\"quality\":80}\r\n\t "));

  using Kind = SteeringReadError::Kind;
  const auto member = [](std::string_view name) {
    return SteeringReadError{Kind::BadMember, name};
  };
  const SteeringReadError not_json{Kind::NotJson, {}};
  // Each body breaks one rule, and the pair names the error it must give. Range and form both
  // count: 256 is one past the limit, and 7e1 is refused although it equals 70. A repeated key
  // counts as broken JSON, not as a bad member.
  const std::vector<std::pair<const char*, SteeringReadError>> refused = {
      {R"({"resolution":"p720","fps":"f30"})", member("quality")},                  // missing
      {R"({"resolution":"P720","fps":"f30","quality":80})", member("resolution")},  // capitals
      {R"({"resolution":"720p","fps":"f30","quality":80})",
       member("resolution")},                                             // command's form
      {R"({"resolution":"p720","fps":30,"quality":80})", member("fps")},  // bare number
      {R"({"resolution":"p720","fps":"f30","quality":256})", member("quality")},
      {R"({"resolution":"p720","fps":"f30","quality":-1})", member("quality")},
      {R"({"resolution":"p720","fps":"f30","quality":70.5})", member("quality")},
      {R"({"resolution":"p720","fps":"f30","quality":7e1})", member("quality")},
      {R"({"resolution":"p720","fps":"f30","quality":null})", member("quality")},
      {R"({"resolution":"p720","fps":"f30","quality":80,"scalePercent":null})",
       member("scalePercent")},
      {R"({"resolution":"p720","fps":"f30","quality":80,"monitor":1})", member("monitor")},
      {R"({"resolution":"p720","fps":"f30","fps":"f15","quality":80})", not_json},  // key twice
      {R"({"resolution":"p720","fps":"f30","quality":80}x)", not_json},
      {R"({"resolution":"p720","fps":"f30","quality":80} {})", not_json},
      {R"(["p720","f30",80])", SteeringReadError{Kind::NotAnObject, {}}},
      {"", not_json},
  };
  for (const auto& [body, error] : refused) {
    auto read = read_capture_settings(body);
    // The assertion has to stop the test here, since error() may be read only from a result that
    // holds no value.
    ASSERT_FALSE(read) << body;
    EXPECT_EQ(read.error(), error) << body << ": " << steering_read_error_text(read.error());
  }
  EXPECT_EQ(steering_read_error_text(member("quality")), "member `quality` missing or invalid");
}

TEST(CaptureSettingsMessage, WholeMessageNeedsItsTagAndABody) {
  EXPECT_TRUE(parse_capture_settings_message(
      bytes(R"(TYS1{"resolution":"p720","fps":"f30","quality":80})")));
  // A tag with nothing after it has no JSON to read, "TYS" is shorter than the tag, and TYFB is
  // the tag of the feedback message, so its otherwise valid body is not accepted as settings.
  EXPECT_FALSE(parse_capture_settings_message(bytes("TYS1")));
  EXPECT_FALSE(parse_capture_settings_message(bytes("TYS")));
  EXPECT_FALSE(parse_capture_settings_message(
      bytes(R"(TYFB{"resolution":"p720","fps":"f30","quality":80})")));
}

TEST(StreamFeedbackMessage, WritesAllKeysAndReadsStrictly) {
  // The first two values are the largest that 64 and 32 unsigned bits can hold. Going through a
  // double would round 18446744073709551615, so the exact text below shows that integers stay
  // integers.
  const StreamFeedback feedback{18446744073709551615ull, 4294967295u, 15, 0, 3};
  auto message = encode_stream_feedback_message(feedback);
  ASSERT_TRUE(message);
  EXPECT_EQ(std::string(message->begin(), message->end()),
            "TYFB{\"lastSeq\":18446744073709551615,\"latencyMs\":4294967295,\"viewerFps\":15,"
            "\"backlog\":0,\"decodeMs\":3}");
  auto round = parse_stream_feedback_message(*message);
  ASSERT_TRUE(round);
  EXPECT_EQ(*round, feedback);

  using Kind = SteeringReadError::Kind;
  const auto member = [](std::string_view name) {
    return SteeringReadError{Kind::BadMember, name};
  };
  // Unlike the settings, feedback has no optional members here: leaving out decodeMs is an error.
  // The two large numbers are each one above their type's maximum, so they must be refused and not
  // wrap to 0.
  const std::vector<std::pair<const char*, SteeringReadError>> refused = {
      {R"({"lastSeq":1,"latencyMs":2,"viewerFps":3,"backlog":4})", member("decodeMs")},
      {R"({"lastSeq":1,"latencyMs":4294967296,"viewerFps":3,"backlog":4,"decodeMs":5})",
       member("latencyMs")},
      {R"({"lastSeq":18446744073709551616,"latencyMs":2,"viewerFps":3,"backlog":4,"decodeMs":5})",
       member("lastSeq")},
      {R"({"lastSeq":1,"latencyMs":2,"viewerFps":3,"backlog":4,"decodeMs":"5"})",
       member("decodeMs")},
      {R"({"lastSeq":1,"lastSeq":1,"latencyMs":2,"viewerFps":3,"backlog":4,"decodeMs":5})",
       SteeringReadError{Kind::NotJson, {}}},
  };
  for (const auto& [body, error] : refused) {
    auto read = read_stream_feedback(body);
    ASSERT_FALSE(read) << body;
    EXPECT_EQ(read.error(), error) << body << ": " << steering_read_error_text(read.error());
  }
  EXPECT_FALSE(parse_stream_feedback_message(bytes("TYFB")));
}

}  // namespace
}  // namespace ty::desktop
