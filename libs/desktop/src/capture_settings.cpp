/*
 * Converts capture settings and stream feedback to JSON text and back, and wraps that text in
 * binary messages that begin with a four-byte tag. Encoding runs from struct to JSON to tagged
 * bytes; parsing checks the tag, reads the JSON body and rebuilds the struct. The read functions
 * report which step or member failed, while the message parsers reduce a failure to an empty
 * optional. No state is kept between calls, and the two name tables serve both directions, so a
 * written name can be read back.
 */
#include "ty/desktop/capture_settings.hpp"

#include <array>
#include <cstring>
#include <nlohmann/json.hpp>

#include "ty/core/strict_json.hpp"

namespace ty::desktop {
namespace {

namespace json = ty::core::json;

// The position of a name is the numeric value of its enumerator: writing indexes this table and
// reading casts the index back. Reordering the table or the enum alone would silently change the
// meaning of the settings.
constexpr std::array<std::string_view, 3> kResolutionNames{"p720", "p1080", "automatic"};
constexpr std::array<std::string_view, 4> kFpsNames{"f15", "f30", "f60", "automatic"};

using Kind = SteeringReadError::Kind;

SteeringReadError bad_member(std::string_view member) {
  return {Kind::BadMember, member};
}

// Compares the member's text with the table exactly, including case, and casts the matching index
// to Enum, so "p1080" at index 1 becomes the enumerator with value 1. A missing member, a
// non-string and an unknown name all give the same BadMember error.
template <typename Enum, std::size_t N>
std::expected<Enum, SteeringReadError> read_enum(const json::ObjectReader& object,
                                                 std::string_view key,
                                                 const std::array<std::string_view, N>& names) {
  auto value = object.required_value(key);
  if (!value || (*value)->kind() != json::Kind::String) return std::unexpected(bad_member(key));
  for (std::size_t i = 0; i < N; ++i) {
    if ((*value)->text() == names[i]) return static_cast<Enum>(i);
  }
  return std::unexpected(bad_member(key));
}

// The array reference takes a four-letter literal plus its terminating NUL, and only the four
// letters are copied. A 60-byte body therefore gives a 64-byte message.
std::optional<std::vector<std::uint8_t>> with_tag(const char (&tag)[5], std::string_view body) {
  std::vector<std::uint8_t> message(4 + body.size());
  std::memcpy(message.data(), tag, 4);
  std::memcpy(message.data() + 4, body.data(), body.size());
  return message;
}

// The size is tested before the compare so that a short message is not read past its end. The
// result points into the message's bytes, which must outlive it; a message of exactly four bytes
// yields an empty body.
std::optional<std::string_view> body_after(const char (&tag)[5],
                                           std::span<const std::uint8_t> message) {
  if (message.size() < 4 || std::memcmp(message.data(), tag, 4) != 0) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(message.data()) + 4, message.size() - 4);
}

}  // namespace

// The value is used as an unchecked index, so it must be a table position, 0 to 2.
std::string_view resolution_name(Resolution resolution) {
  return kResolutionNames[static_cast<std::size_t>(resolution)];
}

std::string_view fps_name(Fps fps) {
  return kFpsNames[static_cast<std::size_t>(fps)];
}

std::optional<std::string> capture_settings_json(const CaptureSettings& settings) {
  nlohmann::ordered_json object;
  object["resolution"] = resolution_name(settings.resolution);
  object["fps"] = fps_name(settings.fps);
  object["quality"] = settings.quality;
  object["scalePercent"] = settings.scale_percent;
  object["monitor"] = settings.monitor;
  std::string text;
  text.reserve(128);
  // dump throws when a string is not valid UTF-8, which the monitor name can cause; the caller
  // then gets an empty optional instead of an exception.
  try {
    text = object.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return text;
}

std::string stream_feedback_json(const StreamFeedback& feedback) {
  nlohmann::ordered_json object;
  object["lastSeq"] = feedback.last_seq;
  object["latencyMs"] = feedback.latency_ms;
  object["viewerFps"] = feedback.viewer_fps;
  object["backlog"] = feedback.backlog;
  object["decodeMs"] = feedback.decode_ms;
  return object.dump();
}

std::optional<std::vector<std::uint8_t>> encode_capture_settings_message(
    const CaptureSettings& settings) {
  auto text = capture_settings_json(settings);
  if (!text) return std::nullopt;
  return with_tag("TYS1", *text);
}

std::optional<std::vector<std::uint8_t>> encode_stream_feedback_message(
    const StreamFeedback& feedback) {
  return with_tag("TYFB", stream_feedback_json(feedback));
}

std::string steering_read_error_text(const SteeringReadError& error) {
  switch (error.kind) {
    case Kind::NotJson:
      return "not JSON";
    case Kind::NotAnObject:
      return "not an object";
    case Kind::BadMember:
      break;
  }
  return "member `" + std::string(error.member) + "` missing or invalid";
}

std::expected<CaptureSettings, SteeringReadError> read_capture_settings(std::string_view body) {
  auto root = json::parse(body);
  if (!root) return std::unexpected(SteeringReadError{Kind::NotJson, {}});
  auto object = root->object("struct CaptureSettings");
  if (!object) return std::unexpected(SteeringReadError{Kind::NotAnObject, {}});
  auto resolution = read_enum<Resolution>(*object, "resolution", kResolutionNames);
  if (!resolution) return std::unexpected(resolution.error());
  auto fps = read_enum<Fps>(*object, "fps", kFpsNames);
  if (!fps) return std::unexpected(fps.error());
  auto quality = object->required<std::uint8_t>("quality");
  if (!quality) return std::unexpected(bad_member("quality"));
  // Optional members have two layers: the outer check rejects a value that could not be read,
  // while an absent one passes and gets its default below, 100 for the scale.
  auto scale = object->optional<std::uint8_t>("scalePercent");
  if (!scale) return std::unexpected(bad_member("scalePercent"));
  auto monitor = object->optional<std::string>("monitor");
  if (!monitor) return std::unexpected(bad_member("monitor"));
  CaptureSettings settings;
  settings.resolution = *resolution;
  settings.fps = *fps;
  settings.quality = *quality;
  settings.scale_percent = scale->value_or(100);
  settings.monitor = monitor->value_or(screen_capture::default_monitor());
  return settings;
}

std::expected<StreamFeedback, SteeringReadError> read_stream_feedback(std::string_view body) {
  auto root = json::parse(body);
  if (!root) return std::unexpected(SteeringReadError{Kind::NotJson, {}});
  auto object = root->object("struct StreamFeedback");
  if (!object) return std::unexpected(SteeringReadError{Kind::NotAnObject, {}});
  auto last_seq = object->required<std::uint64_t>("lastSeq");
  if (!last_seq) return std::unexpected(bad_member("lastSeq"));
  auto latency = object->required<std::uint32_t>("latencyMs");
  if (!latency) return std::unexpected(bad_member("latencyMs"));
  auto fps = object->required<std::uint32_t>("viewerFps");
  if (!fps) return std::unexpected(bad_member("viewerFps"));
  auto backlog = object->required<std::uint32_t>("backlog");
  if (!backlog) return std::unexpected(bad_member("backlog"));
  auto decode = object->required<std::uint32_t>("decodeMs");
  if (!decode) return std::unexpected(bad_member("decodeMs"));
  return StreamFeedback{*last_seq, *latency, *fps, *backlog, *decode};
}

// A wrong tag and an unreadable body both end as nullopt; read_capture_settings gives the reason
// for a bad body.
std::optional<CaptureSettings> parse_capture_settings_message(
    std::span<const std::uint8_t> message) {
  auto body = body_after("TYS1", message);
  if (!body) return std::nullopt;
  auto settings = read_capture_settings(*body);
  if (!settings) return std::nullopt;
  return std::move(*settings);
}

std::optional<StreamFeedback> parse_stream_feedback_message(std::span<const std::uint8_t> message) {
  auto body = body_after("TYFB", message);
  if (!body) return std::nullopt;
  auto feedback = read_stream_feedback(*body);
  if (!feedback) return std::nullopt;
  return *feedback;
}

}  // namespace ty::desktop
