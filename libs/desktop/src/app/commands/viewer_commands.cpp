// The viewer's connection and session commands: the status, the connection
// request (lookup, optional operator login, request), the profile and the
// address book, capture settings, mouse and keyboard input, and the end of
// the session. Each checks the role before it does anything else. Requests
// and session messages go out with no lock held; the viewer state is locked
// only to record what they answered.
#include "command_support.hpp"
#include "ty/core/logging/log.hpp"
#include "ty/core/text.hpp"
#include "ty/desktop/app/arg_readers.hpp"
#include "ty/desktop/app/client_session.hpp"
#include "ty/desktop/app/signal_text.hpp"
#include "ty/desktop/app/viewer/viewer_loop.hpp"
#include "ty/desktop/capture_settings.hpp"
#include "ty/protocol/display_id.hpp"

namespace ty::desktop::app::commands {

namespace {

using session::LookupOutcome;
using session::SignalError;

constexpr std::string_view kNotViewer = "not viewer";
// These sentences reach the user as they stand, so they are Turkish like the rest of the visible
// text; kNotViewer is a bare English marker instead.
constexpr std::string_view kMouseOff = "Bu izin oturumda kapalı.";
constexpr std::string_view kKeyboardOff = "Klavye kontrolü bu oturumda kapalı.";
constexpr std::string_view kChannelNotReady = "Şifreli kanal henüz hazır değil.";
constexpr std::string_view kMouseNotSent = "Mouse olayı gönderilemedi.";
constexpr std::string_view kKeyboardNotSent = "Klavye olayı gönderilemedi.";

// Resolves with the view and sends it as "viewer-status"; a book error is
// the command's error.
void answer_view(Invoke& call, ViewResult result) {
  // Returning here means a failed book change sends no "viewer-status" event; the event and the
  // answer carry the same view.
  if (!result) return call.reject(map_viewer_error(result.error()));
  emit_viewer_status(call.app(), *result);
  resolve_record(call, *result);
}

// The lookup outcome recorded for a failed login or request.
LookupOutcome outcome_of(SignalError error) {
  // Every error other than NotFound and Offline folds into Unreachable. The caller therefore has
  // to answer errors with a sentence of their own, such as RateLimited, before it comes here.
  switch (error) {
    case SignalError::NotFound:
      return LookupOutcome::NotFound;
    case SignalError::Offline:
      return LookupOutcome::Offline;
    default:
      return LookupOutcome::Unreachable;
  }
}

// Records the outcome on the device's entry and answers with the view.
void answer_lookup(Invoke& call, AppState& state, std::string_view display_id,
                   LookupOutcome outcome) {
  // std::expected needs a starting value, so an error stands in. It is never answered: the block
  // below either assigns the result or returns.
  ViewResult result = std::unexpected(ViewerError::not_viewer());
  {
    // The inner block ends the lock before answer_view emits and resolves.
    auto viewer = lock_viewer_state(state);
    if (!viewer) return reject(call, role_state_error_text(viewer.error()));
    result = record_lookup(**viewer, display_id, outcome);
  }
  answer_view(call, std::move(result));
}

// Copies of the book fields, taken under the viewer lock so that the login and the request can run
// without it.
struct Profile {
  std::string label;
  std::string username;
  std::string password;
};

ViewStatus current_status(const ViewerState& viewer) {
  return viewer.session_id ? ViewStatus::SessionOpen : ViewStatus::Idle;
}

// Turns the page's strings into settings without ever failing: an unknown resolution or rate
// becomes automatic, and an unusable monitor becomes "primary". For example "1080p", "24" and "
// ALL " give p1080, automatic and "all".
CaptureSettings chosen_capture(std::string_view resolution, std::string_view fps,
                               const std::optional<std::string>& monitor) {
  CaptureSettings settings;
  settings.resolution = resolution == "720p"    ? Resolution::p720
                        : resolution == "1080p" ? Resolution::p1080
                                                : Resolution::automatic;
  settings.fps = fps == "15"   ? Fps::f15
                 : fps == "30" ? Fps::f30
                 : fps == "60" ? Fps::f60
                               : Fps::automatic;
  settings.quality = 55;
  settings.scale_percent = 100;
  settings.monitor = "primary";
  if (monitor) {
    std::string text(core::trim_white_space(*monitor));
    // Only ASCII letters are lowered, so the result does not depend on the locale.
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // The empty test is needed because find_first_not_of also returns npos for an empty string.
    // "2" passes, while "-1" and "2a" leave "primary" in place. The number itself is not checked
    // against the monitors that exist.
    const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    if (text == "all" || text == "primary" || digits) settings.monitor = text;
  }
  return settings;
}

// Keeps the reason apart from its wording, so mouse and keyboard share send_input and differ only
// in the sentence for NotSent.
enum class InputError : std::uint8_t { NotAvailable, ChannelNotReady, NotSent };

// The command's answer: `not_sent` is the event kind's own sentence.
std::string_view input_error_text(InputError error, std::string_view not_sent) {
  switch (error) {
    case InputError::NotAvailable:
      return kNotAvailable;
    case InputError::ChannelNotReady:
      return kChannelNotReady;
    // NotSent leaves the switch and takes the caller's sentence. With no default label, the
    // compiler can warn when an enumerator is added and not handled.
    case InputError::NotSent:
      break;
  }
  return not_sent;
}

// Sends one input packet on the encrypted channel. The sender is taken under
// the channel lock; the packet goes out after the lock is released.
[[nodiscard]] std::expected<void, InputError> send_input(
    AppState& state, const std::expected<session::Bytes, input_control::InputPacketError>& packet) {
  auto sender = session_sender(state, true);
  if (!sender) {
    // Only a poisoned lock reads as "not available"; any other channel problem tells the user that
    // the channel is not ready yet.
    return std::unexpected(sender.error() == ChannelProblem::Poisoned
                               ? InputError::NotAvailable
                               : InputError::ChannelNotReady);
  }
  // The channel is checked before the packet, so a bad packet on an unready channel reports the
  // channel. A packet that could not be encoded and one that could not be sent get the same
  // answer.
  if (!packet || !sender->send(*packet)) return std::unexpected(InputError::NotSent);
  return {};
}

// Whether the recorded session's encrypted channel grants the input.
[[nodiscard]] std::expected<bool, RoleStateError> input_enabled(AppState& state, bool keyboard) {
  auto viewer = lock_viewer_state(state);
  if (!viewer) return std::unexpected(viewer.error());
  // The status passed here does not matter to the caller, because only the two input flags are
  // read from this view.
  const ViewerStateView view = build_viewer_view(**viewer, ViewStatus::Idle);
  return keyboard ? view.keyboard_enabled : view.mouse_enabled;
}

}  // namespace

void get_viewer_state(Invoke& call, AppState& state) {
  ViewerStateView view;
  {
    auto viewer = lock_viewer_state(state);
    if (!viewer) return reject(call, role_state_error_text(viewer.error()));
    view = build_viewer_view(**viewer, current_status(**viewer));
  }
  // Fills in the capture part once the viewer lock is released, so this function never holds it
  // across that call.
  capture_view_fields(state, view);
  resolve_record(call, view);
}

// Runs in four steps: lookup, optional login, request, record. The viewer lock is taken twice for
// short moments, first to copy the profile and later to store the request, so the state may change
// while the server is being asked.
void connect_to_device(Invoke& call, AppState& state) {
  auto target = call.arg<std::string>("targetId");
  if (!target) return call.reject(target.error());
  // The server pointer is tested together with the role because it is dereferenced below.
  if (!state.is_viewer() || !state.viewer_server) return reject(call, kNotViewer);
  // The digits alone address the device: that is what the server is sent.
  auto display_id = protocol::normalize_display_id(*target);
  if (!display_id) return call.reject(map_viewer_error(ViewerError::invalid_id()));

  const std::string api_base = state.config.network.api_url;
  const std::string base = state.signaling_base();
  ViewerServer& server = *state.viewer_server;
  const LookupOutcome outcome = server.lookup_device(api_base, *display_id);
  // A device that is not online ends the command before any login. This is not a rejection in
  // itself: the outcome is recorded and the call resolves with the updated view, unless the
  // recording fails.
  if (outcome != LookupOutcome::Online) return answer_lookup(call, state, *display_id, outcome);

  Profile profile;
  {
    auto viewer = lock_viewer_state(state);
    if (!viewer) return reject(call, role_state_error_text(viewer.error()));
    // This reference is valid only while the lock is held, hence the copies into profile.
    const ViewerBook& book = (*viewer)->book;
    // With user name "op1" and device name "PC-1" the label is "op1 · PC-1"; without a user name
    // it is "Operatör · PC-1".
    profile.label = (book.username.empty() ? std::string("Operatör") : book.username) + " · " +
                    book.device_name;
    profile.username = book.username;
    profile.password = book.password;
  }

  std::optional<std::string> token;
  // Both fields must be filled for a login. Otherwise the request goes out without a token, and
  // the server may answer AuthRequired, which is handled below.
  if (!profile.username.empty() && !profile.password.empty()) {
    auto login = server.operator_login(base, profile.username, profile.password);
    if (!login) {
      // These three errors concern the operator and not the device, so they are rejected with
      // their own text and leave the device's entry alone. The rest are recorded as a lookup
      // outcome.
      switch (login.error()) {
        case SignalError::AuthRequired:
        case SignalError::BadCredentials:
        case SignalError::RateLimited:
          return reject(call, signal_error_text(login.error()));
        default:
          return answer_lookup(call, state, *display_id, outcome_of(login.error()));
      }
    }
    token = std::move(*login);
  }

  // The request gets only a view into the token, so the string has to live until create_request
  // returns.
  auto created =
      server.create_request(base, *display_id, profile.label,
                            token ? std::optional<std::string_view>(*token) : std::nullopt);
  // Nothing after the request needs the token, so it is dropped before any of the answers below.
  token.reset();
  if (!created) {
    // The four named refusals reject with their own text and record no lookup outcome. Busy is the
    // only one of them without a security log line.
    switch (created.error()) {
      case SignalError::Busy:
        return reject(call, signal_error_text(SignalError::Busy));
      case SignalError::Forbidden:
        core::log_info("security", "connection request denied: no customer access");
        return reject(call, signal_error_text(SignalError::Forbidden));
      case SignalError::AuthRequired:
        core::log_info("security", "connection request denied: operator login required");
        return reject(call, signal_error_text(SignalError::AuthRequired));
      case SignalError::RateLimited:
        core::log_info("security", "connection request rate limited");
        return reject(call, signal_error_text(SignalError::RateLimited));
      default:
        return answer_lookup(call, state, *display_id, outcome_of(created.error()));
    }
  }
  ViewResult result = std::unexpected(ViewerError::not_viewer());
  {
    auto viewer = lock_viewer_state(state);
    if (!viewer) return reject(call, role_state_error_text(viewer.error()));
    // The request id and the claim secret are stored together under one lock, so no reader of the
    // viewer state sees one without the other from this call.
    result = record_request(**viewer, *display_id, created->request_id, created->claim_secret);
  }
  answer_view(call, std::move(result));
}

// All arguments are read before the lock is taken, so a malformed call changes nothing. The check
// on the password catches a failed read; the optional value itself is passed on for
// set_operator_profile to interpret.
void save_operator_profile(Invoke& call, AppState& state) {
  auto username = call.arg<std::string>("username");
  if (!username) return call.reject(username.error());
  auto device_name = call.arg<std::string>("deviceName");
  if (!device_name) return call.reject(device_name.error());
  auto password = call.optional_arg<std::string>("password");
  if (!password) return call.reject(password.error());
  ViewResult result = std::unexpected(ViewerError::not_viewer());
  {
    auto viewer = lock_viewer_state(state);
    if (!viewer) return reject(call, role_state_error_text(viewer.error()));
    result = set_operator_profile(**viewer, *username, *device_name, *password);
  }
  answer_view(call, std::move(result));
}

// Changes the book under the viewer lock and contacts no server itself. The id is passed on as it
// was given, whereas connect_to_device normalizes it first.
void toggle_favorite(Invoke& call, AppState& state) {
  auto target = call.arg<std::string>("targetId");
  if (!target) return call.reject(target.error());
  ViewResult result = std::unexpected(ViewerError::not_viewer());
  {
    auto viewer = lock_viewer_state(state);
    if (!viewer) return reject(call, role_state_error_text(viewer.error()));
    result = toggle_favorite_entry(**viewer, *target);
  }
  answer_view(call, std::move(result));
}

// Follows the same pattern as toggle_favorite: change the book under the lock, release it, then
// emit and answer.
void remove_viewer_entry(Invoke& call, AppState& state) {
  auto target = call.arg<std::string>("targetId");
  if (!target) return call.reject(target.error());
  ViewResult result = std::unexpected(ViewerError::not_viewer());
  {
    auto viewer = lock_viewer_state(state);
    if (!viewer) return reject(call, role_state_error_text(viewer.error()));
    result = remove_book_entry(**viewer, *target);
  }
  answer_view(call, std::move(result));
}

// Stores the settings, then tells the client, then answers with a fresh view. The order matters
// because the view is completed by capture_view_fields after the new settings are in place.
void set_capture_settings(Invoke& call, AppState& state) {
  auto resolution = call.arg<std::string>("resolution");
  if (!resolution) return call.reject(resolution.error());
  auto fps = call.arg<std::string>("fps");
  if (!fps) return call.reject(fps.error());
  auto monitor = call.optional_arg<std::string>("monitor");
  if (!monitor) return call.reject(monitor.error());
  if (!state.is_viewer()) return reject(call, kNotViewer);

  const CaptureSettings settings = chosen_capture(*resolution, *fps, *monitor);
  if (state.capture) {
    // If the lock cannot be taken, the stored settings stay as they were and the command still
    // goes on to the message.
    if (auto capture = state.capture->lock()) **capture = settings;
  }
  // The client learns of a change only while the channel is encrypted; the
  // message goes out after the channel lock is released.
  if (auto sender = session_sender(state, true)) {
    // A failed encoding or send is ignored: the stored settings are kept, and the command does not
    // report that the client missed them.
    if (auto message = encode_capture_settings_message(settings)) (void)sender->send(*message);
  }
  ViewerStateView view;
  {
    auto viewer = lock_viewer_state(state);
    if (!viewer) return reject(call, role_state_error_text(viewer.error()));
    view = build_viewer_view(**viewer, current_status(**viewer));
  }
  capture_view_fields(state, view);
  emit_viewer_status(call.app(), view);
  resolve_record(call, view);
}

// Reads the event, checks the grant, then sends. The grant is looked up anew for each event, so a
// permission withdrawn in the viewer state stops the next one.
void send_mouse_event(Invoke& call, AppState& state) {
  auto event = call.arg_with("event", read_mouse_event);
  if (!event) return call.reject(event.error());
  auto enabled = input_enabled(state, false);
  if (!enabled) return reject(call, role_state_error_text(enabled.error()));
  if (!*enabled) return reject(call, kMouseOff);
  // The viewer lock was released inside input_enabled, so it is not held while the packet is
  // encoded and sent.
  auto sent = send_input(state, input_control::encode_mouse_packet(*event));
  if (!sent) return reject(call, input_error_text(sent.error(), kMouseNotSent));
  resolve_null(call);
}

// Same path as the mouse command, with the keyboard grant and the keyboard sentences in its place.
void send_keyboard_event(Invoke& call, AppState& state) {
  auto event = call.arg_with("event", read_keyboard_event);
  if (!event) return call.reject(event.error());
  auto enabled = input_enabled(state, true);
  if (!enabled) return reject(call, role_state_error_text(enabled.error()));
  if (!*enabled) return reject(call, kKeyboardOff);
  auto sent = send_input(state, input_control::encode_keyboard_packet(*event));
  if (!sent) return reject(call, input_error_text(sent.error(), kKeyboardNotSent));
  resolve_null(call);
}

void disconnect_viewer_session(Invoke& call, AppState& state) {
  if (!state.is_viewer()) return reject(call, kNotViewer);
  // The order matters: the end is reported while the session is still recorded, then the session
  // is torn down, and only then does end_viewer_session update the viewer state.
  report_session_end(state);
  tear_down_viewer_session(call.app(), state);
  ViewResult result = std::unexpected(ViewerError::not_viewer());
  {
    auto viewer = lock_viewer_state(state);
    if (!viewer) return reject(call, role_state_error_text(viewer.error()));
    result = end_viewer_session(**viewer);
  }
  // Does by hand what answer_view does, because the capture fields must be filled in before the
  // view is emitted.
  if (!result) return call.reject(map_viewer_error(result.error()));
  capture_view_fields(state, *result);
  emit_viewer_status(call.app(), *result);
  resolve_record(call, *result);
}

}  // namespace ty::desktop::app::commands
