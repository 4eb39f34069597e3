/*
 * Creates the library's error values and turns them into readable text. Each function in the
 * errors namespace goes through make, which stores a kind and up to three strings; describe later
 * picks the sentence by kind and fills it from those same strings. The two sides must agree on
 * which field holds what: a label, a key, a type name, a folder and an asset path all travel in
 * subject, while free text travels in detail.
 */
#include "ty/webview/errors.hpp"

#include <initializer_list>

namespace ty::webview {

namespace {

// Appends the pieces in order with nothing between them, so spaces and punctuation belong in the
// literals.
std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

// Copies the views into owned strings, so the error can outlive the caller's arguments. Fields
// that are not given stay empty.
WebviewError make(WebviewErrorKind kind, std::string_view command = {},
                  std::string_view subject = {}, std::string_view detail = {}) {
  return WebviewError{kind, std::string(command), std::string(subject), std::string(detail)};
}

}  // namespace

// Returns a new string that owns its text; the two views point into error and are used only during
// the call.
std::string describe(const WebviewError& error) {
  const std::string_view command = error.command;
  const std::string_view subject = error.subject;
  switch (error.kind) {
    case WebviewErrorKind::CommandNotFound:
      return join({"unknown command: ", command});
    case WebviewErrorKind::MissingKey:
      return join({"command ", command, " needs the key ", subject});
    // For command "save", key "path" and detail "too long" this reads: command save: wrong value
    // for key path: too long.
    case WebviewErrorKind::InvalidArgument:
      return join({"command ", command, ": wrong value for key ", subject, ": ", error.detail});
    case WebviewErrorKind::BytePayload:
      return join({"command ", command, " reads the key ", subject,
                   " from a JSON object, not from raw bytes"});
    case WebviewErrorKind::StateNotManaged:
      return join({"no managed state of type ", subject});
    // The command opens the sentence here, as in "save not allowed on window main".
    case WebviewErrorKind::CommandNotAllowed:
      return join({command, " not allowed on window ", subject});
    case WebviewErrorKind::NoAnswer:
      return join({"command ", command, " ended without an answer"});
    case WebviewErrorKind::InvalidResult:
      return join({"command ", command, " answered with text that is not JSON"});
    case WebviewErrorKind::MalformedCall:
      return "malformed command call";
    case WebviewErrorKind::BridgeRefused:
      return "the command bridge accepts calls only from the application's pages";
    case WebviewErrorKind::WindowNotFound:
      return join({"window not found: ", subject});
    case WebviewErrorKind::WindowExists:
      return join({"a window labelled ", subject, " already exists"});
    case WebviewErrorKind::WindowWithoutLabel:
      return "a window needs a label";
    case WebviewErrorKind::LoopNotRunning:
      return "the event loop is not running";
    case WebviewErrorKind::NoDisplay:
      return "cannot open the display";
    case WebviewErrorKind::NoDataFolder:
      return "no folder for the web view's data";
    case WebviewErrorKind::DataFolderFailed:
      return join({"web view data directory ", subject, ": ", error.detail});
    case WebviewErrorKind::AssetDamaged:
      return join({"asset ", subject, " cannot be expanded"});
    // The reason stands alone, without a prefix, so setup_failed must be given a complete message.
    case WebviewErrorKind::SetupFailed:
      return error.detail;
  }
  // Reached by a kind that none of the cases names. With no default label in the switch, a
  // compiler can warn when a new kind lacks a case.
  return error.detail;
}

namespace errors {

WebviewError command_not_found(std::string_view command) {
  return make(WebviewErrorKind::CommandNotFound, command);
}

// The key goes into subject, where describe looks for it after "needs the key".
WebviewError missing_key(std::string_view command, std::string_view key) {
  return make(WebviewErrorKind::MissingKey, command, key);
}

WebviewError invalid_argument(std::string_view command, std::string_view key,
                              std::string_view detail) {
  return make(WebviewErrorKind::InvalidArgument, command, key, detail);
}

WebviewError byte_payload(std::string_view command, std::string_view key) {
  return make(WebviewErrorKind::BytePayload, command, key);
}

// No command is involved, so the first slot is left empty and the type name lands in subject.
WebviewError state_not_managed(std::string_view type_name) {
  return make(WebviewErrorKind::StateNotManaged, {}, type_name);
}

WebviewError command_not_allowed(std::string_view command, std::string_view window_label) {
  return make(WebviewErrorKind::CommandNotAllowed, command, window_label);
}

// Sent by the responder's shared state when its last holder goes away without having replied.
WebviewError no_answer(std::string_view command) {
  return make(WebviewErrorKind::NoAnswer, command);
}

// Used when a command hands over ready-made text that does not parse as JSON.
WebviewError invalid_result(std::string_view command) {
  return make(WebviewErrorKind::InvalidResult, command);
}

WebviewError malformed_call() {
  return make(WebviewErrorKind::MalformedCall);
}

WebviewError bridge_refused() {
  return make(WebviewErrorKind::BridgeRefused);
}

WebviewError window_not_found(std::string_view label) {
  return make(WebviewErrorKind::WindowNotFound, {}, label);
}

// The empty command slot keeps the label in subject; passed second, it would vanish from the
// message.
WebviewError window_exists(std::string_view label) {
  return make(WebviewErrorKind::WindowExists, {}, label);
}

WebviewError window_without_label() {
  return make(WebviewErrorKind::WindowWithoutLabel);
}

WebviewError loop_not_running() {
  return make(WebviewErrorKind::LoopNotRunning);
}

WebviewError no_display() {
  return make(WebviewErrorKind::NoDisplay);
}

WebviewError no_data_folder() {
  return make(WebviewErrorKind::NoDataFolder);
}

// With folder "/data/x" and message "Permission denied" the text is: web view data directory
// /data/x: Permission denied.
WebviewError data_folder_failed(std::string_view folder, std::string_view message) {
  return make(WebviewErrorKind::DataFolderFailed, {}, folder, message);
}

WebviewError asset_damaged(std::string_view path) {
  return make(WebviewErrorKind::AssetDamaged, {}, path);
}

// Both name slots are skipped, since describe prints nothing but detail for this kind.
WebviewError setup_failed(std::string_view reason) {
  return make(WebviewErrorKind::SetupFailed, {}, {}, reason);
}

}  // namespace errors
}  // namespace ty::webview
