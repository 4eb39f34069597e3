#pragma once
// The harness's line protocol: one JSON object per line in both directions.
//
// In (standard input), one command call per line:
//   {"id": <any JSON>, "command": "<command name>", "args": {<the command's keys>}}
// "args" may be left out (an empty object). Lines are read strictly (a key
// given twice is refused). A line that is not such an object is answered with
// ok false and an "error" naming the fault.
//
// Out (standard output), each a whole line:
//   {"ready":true,"dataDir":"...","configDir":"...","logsDir":"..."}   once, first
//   {"id":<id>,"ok":true,"result":<the command's JSON result>}
//   {"id":<id>,"ok":false,"error":"<the command's error text>"}
//   {"event":"<event name>","payload":<the event's JSON payload>}
// Replies come in the order the commands finish; events as they are emitted.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ty/core/strict_json.hpp"

namespace ty::harness {

struct CommandLine {
  std::string id_json = "null";  // the "id" value as compact JSON
  std::string command;
  ty::core::json::Value args;  // an object
};

// The call on one input line, or the error text for a line that is none.
struct ParsedLine {
  std::optional<CommandLine> call;
  std::string id_json = "null";
  std::string error;
};
ParsedLine parse_command_line(std::string_view line);

std::string reply_ok_line(std::string_view id_json, std::string_view result_json);
std::string reply_error_line(std::string_view id_json, std::string_view error);
// Events: a "screen-frame" payload keeps every key but carries its picture
// only as "jpegBase64Length" unless `full_frames` is set.
std::string event_line(std::string_view event, std::string_view payload_json, bool full_frames);

}  // namespace ty::harness
