#pragma once
// The two messages by which the viewer steers the client's screen stream:
// "TYS1" (capture settings) and "TYFB" (stream feedback), each the tag
// followed by compact JSON with the keys in declaration order, e.g.
// TYS1{"resolution":"automatic","fps":"automatic","quality":70,"scalePercent":100,"monitor":"primary"}
// TYFB{"lastSeq":7,"latencyMs":40,"viewerFps":15,"backlog":0,"decodeMs":3}
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ty/screen_capture/capture_settings.hpp"

namespace ty::desktop {

using screen_capture::CaptureSettings;
using screen_capture::Fps;
using screen_capture::Resolution;
using screen_capture::StreamFeedback;

// The names that travel in the messages: "p720", "p1080", "automatic";
// "f15", "f30", "f60", "automatic".
std::string_view resolution_name(Resolution resolution);
std::string_view fps_name(Fps fps);

// The JSON texts; nothing only when the monitor text is not valid UTF-8.
[[nodiscard]] std::optional<std::string> capture_settings_json(const CaptureSettings& settings);
std::string stream_feedback_json(const StreamFeedback& feedback);

// Whole messages, tag included; nothing when the JSON cannot be written.
std::optional<std::vector<std::uint8_t>> encode_capture_settings_message(
    const CaptureSettings& settings);
std::optional<std::vector<std::uint8_t>> encode_stream_feedback_message(
    const StreamFeedback& feedback);

// Bodies (the bytes after the tag). Strict: duplicate keys, wrong types,
// out-of-range integers, unknown enumeration names and anything but white
// space after the object are refused; unknown keys are skipped. In settings,
// resolution, fps and quality are required (scalePercent defaults to 100,
// monitor to "primary"); in feedback all five keys are.
// A refusal names the first member found wanting.
struct SteeringReadError {
  enum class Kind : std::uint8_t {
    NotJson,      // not one JSON value (a key twice, text after it, empty)
    NotAnObject,  // a JSON value other than an object
    BadMember,    // `member` missing, or of a wrong type or value
  };
  Kind kind = Kind::NotJson;
  std::string_view member;

  bool operator==(const SteeringReadError&) const = default;
};
// For logs: "not JSON", "not an object", "member `quality` missing or invalid".
std::string steering_read_error_text(const SteeringReadError& error);

[[nodiscard]] std::expected<CaptureSettings, SteeringReadError> read_capture_settings(
    std::string_view body);
[[nodiscard]] std::expected<StreamFeedback, SteeringReadError> read_stream_feedback(
    std::string_view body);

// Whole messages: the tag must be "TYS1" / "TYFB"; the body may be empty (and
// is then refused by the reader).
std::optional<CaptureSettings> parse_capture_settings_message(
    std::span<const std::uint8_t> message);
std::optional<StreamFeedback> parse_stream_feedback_message(std::span<const std::uint8_t> message);

}  // namespace ty::desktop
