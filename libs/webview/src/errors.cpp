#include "ty/webview/errors.hpp"

namespace ty::webview::errors {

namespace {
std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}
}  // namespace

std::string command_not_found(std::string_view command) {
  return join({"unknown command: ", command});
}

std::string missing_key(std::string_view command, std::string_view key) {
  return join({"command ", command, " needs the key ", key});
}

std::string invalid_argument(std::string_view command, std::string_view key,
                             std::string_view detail) {
  return join({"command ", command, ": wrong value for key ", key, ": ", detail});
}

std::string byte_payload(std::string_view command, std::string_view key) {
  return join(
      {"command ", command, " reads the key ", key, " from a JSON object, not from raw bytes"});
}

std::string state_not_managed(std::string_view type_name) {
  return join({"no managed state of type ", type_name});
}

std::string command_not_allowed(std::string_view command, std::string_view window_label) {
  return join({command, " not allowed on window ", window_label});
}

std::string no_answer(std::string_view command) {
  return join({"command ", command, " ended without an answer"});
}

std::string invalid_result(std::string_view command) {
  return join({"command ", command, " answered with text that is not JSON"});
}

std::string window_not_found(std::string_view label) {
  return join({"window not found: ", label});
}

std::string window_exists(std::string_view label) {
  return join({"a window labelled ", label, " already exists"});
}

std::string loop_not_running() {
  return "the event loop is not running";
}

std::string bridge_refused() {
  return "the command bridge accepts calls only from the application's pages";
}

}  // namespace ty::webview::errors
