/*
 * Turns input lines into command calls and builds the output lines as text. Input goes through the
 * strict core parser. On the way out a command's result is spliced in as given, so its key order
 * survives, but the caller must pass valid JSON on a single line. Errors and event names start as
 * plain text and are encoded here. The functions share no state.
 */
#include "harness_protocol.hpp"

#include <nlohmann/json.hpp>

#include "ty/webview/invoke.hpp"

namespace ty::harness {

namespace {

using ordered = nlohmann::ordered_json;

template <class Json>
std::string compact(const Json& value) {
  // Indent -1 keeps the dump on one line, and the replace handler turns invalid UTF-8 into U+FFFD
  // where the default would throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

ParsedLine parse_command_line(std::string_view line) {
  ParsedLine parsed;
  auto root = core::json::parse(line);
  if (!root || root->kind() != core::json::Kind::Object) {
    parsed.error = "harness: a line must be one JSON object";
    if (!root) parsed.error += " (" + describe(root.error()) + ")";
    return parsed;
  }
  const core::json::Value* command = nullptr;
  const core::json::Value* args = nullptr;
  for (const auto& member : root->members()) {
    // Taken before the command is checked, so a refusal further down still carries the caller's
    // id.
    if (member.key == "id") parsed.id_json = compact(webview::detail::to_nlohmann(member.value));
    if (member.key == "command") command = &member.value;
    if (member.key == "args") args = &member.value;
  }
  if (command == nullptr || command->kind() != core::json::Kind::String) {
    parsed.error = "harness: \"command\" must be a text";
    return parsed;
  }
  CommandLine call;
  call.id_json = parsed.id_json;
  call.command = command->text();
  if (args != nullptr) {
    if (args->kind() != core::json::Kind::Object) {
      parsed.error = "harness: \"args\" must be an object";
      return parsed;
    }
    call.args = *args;
  } else {
    call.args = *core::json::parse("{}");
  }
  parsed.call = std::move(call);
  return parsed;
}

std::string reply_ok_line(std::string_view id_json, std::string_view result_json) {
  std::string line = "{\"id\":";
  line += id_json;
  line += ",\"ok\":true,\"result\":";
  line += result_json;
  line += "}";
  return line;
}

std::string reply_error_line(std::string_view id_json, std::string_view error) {
  ordered text = std::string(error);
  std::string line = "{\"id\":";
  line += id_json;
  line += ",\"ok\":false,\"error\":";
  line += compact(text);
  line += "}";
  return line;
}

std::string event_line(std::string_view event, std::string_view payload_json, bool full_frames) {
  std::string payload(payload_json);
  if (!full_frames && event == "screen-frame") {
    // Exceptions are off: a payload that does not parse comes back discarded, fails is_object()
    // and goes out unchanged.
    ordered frame = ordered::parse(payload_json, nullptr, false);
    if (frame.is_object()) {
      if (auto picture = frame.find("jpegBase64"); picture != frame.end() && picture->is_string()) {
        // Read before the erase, which invalidates the iterator. It counts base64 characters, not
        // picture bytes: "QUJD" gives 4.
        const auto length = picture->get_ref<const std::string&>().size();
        frame.erase("jpegBase64");
        frame["jpegBase64Length"] = length;
      }
      payload = compact(frame);
    }
  }
  ordered name = std::string(event);
  return "{\"event\":" + compact(name) + ",\"payload\":" + payload + "}";
}

}  // namespace ty::harness
