#pragma once
// The framework's own errors. Commands and pages see their texts as the reason
// a call failed; the application adds nothing to them.
#include <cstdint>
#include <string>
#include <string_view>

namespace ty::webview {

enum class WebviewErrorKind : std::uint8_t {
  CommandNotFound,     // "unknown command: {command}"
  MissingKey,          // "command {command} needs the key {subject}"
  InvalidArgument,     // "command {command}: wrong value for key {subject}: {detail}"
  BytePayload,         // "command {command} reads the key {subject} from a JSON object, ..."
  StateNotManaged,     // "no managed state of type {subject}"
  CommandNotAllowed,   // "{command} not allowed on window {subject}"
  NoAnswer,            // "command {command} ended without an answer"
  InvalidResult,       // "command {command} answered with text that is not JSON"
  MalformedCall,       // "malformed command call"
  BridgeRefused,       // "the command bridge accepts calls only from the application's pages"
  WindowNotFound,      // "window not found: {subject}"
  WindowExists,        // "a window labelled {subject} already exists"
  WindowWithoutLabel,  // "a window needs a label"
  LoopNotRunning,      // "the event loop is not running"
  NoDisplay,           // "cannot open the display"
  NoDataFolder,        // "no folder for the web view's data"
  DataFolderFailed,    // "web view data directory {subject}: {detail}"
  AssetDamaged,        // "asset {subject} cannot be expanded"
  SetupFailed,         // "{detail}": the set-up hook's own reason
};

struct WebviewError {
  WebviewErrorKind kind = WebviewErrorKind::LoopNotRunning;
  std::string command;  // the command called, when the error is about a call
  std::string subject;  // the key, window label, type name, folder or asset path
  std::string detail;   // the reader's or the system's message; the set-up hook's reason

  bool operator==(const WebviewError&) const = default;
};

// The error's text, as the page and the log see it.
std::string describe(const WebviewError& error);

namespace errors {

WebviewError command_not_found(std::string_view command);
WebviewError missing_key(std::string_view command, std::string_view key);
WebviewError invalid_argument(std::string_view command, std::string_view key,
                              std::string_view detail);
WebviewError byte_payload(std::string_view command, std::string_view key);
WebviewError state_not_managed(std::string_view type_name);
WebviewError command_not_allowed(std::string_view command, std::string_view window_label);
WebviewError no_answer(std::string_view command);
WebviewError invalid_result(std::string_view command);
WebviewError malformed_call();
WebviewError bridge_refused();
WebviewError window_not_found(std::string_view label);
WebviewError window_exists(std::string_view label);
WebviewError window_without_label();
WebviewError loop_not_running();
WebviewError no_display();
WebviewError no_data_folder();
WebviewError data_folder_failed(std::string_view folder, std::string_view message);
WebviewError asset_damaged(std::string_view path);
// The application's set-up hook could not finish, for `reason`.
WebviewError setup_failed(std::string_view reason);

}  // namespace errors
}  // namespace ty::webview
