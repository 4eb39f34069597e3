#pragma once
// The operator's address book and profile ("viewer-book.json" in the viewer
// role's data folder) and the viewer role's state around it: the session the
// viewer loop redeemed, its grants and the claim of the open request. Every
// operation here works on a ViewerState that the caller holds locked; none
// takes a lock, makes a network request or sleeps. Every change is written
// at once, the whole file at a time.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ty/core/u128.hpp"
#include "ty/identity/data_protection.hpp"
#include "ty/protocol/permissions.hpp"
#include "ty/session/viewer/directory.hpp"

namespace ty::desktop::app {

// What was last recorded for a device. Codes 1 to 5 are the lookup outcomes
// in their order (outcome n is recorded as n + 1).
enum class LastStatus : std::uint8_t {
  Saved = 0,
  NotDispatched = 1,
  Unreachable = 2,
  NotFound = 3,
  Offline = 4,
  Online = 5,
  RequestPending = 6,
  RequestAccepted = 7,
  RequestRejected = 8,
  RequestExpired = 9,
  RequestClosed = 10,
  SessionOpen = 11,
};

// The status word of a view: the same codes, code 0 being "idle".
enum class ViewStatus : std::uint8_t {
  Idle = 0,
  NotDispatched = 1,
  Unreachable = 2,
  NotFound = 3,
  Offline = 4,
  Online = 5,
  RequestPending = 6,
  RequestAccepted = 7,
  RequestRejected = 8,
  RequestExpired = 9,
  RequestClosed = 10,
  SessionOpen = 11,
};

std::string_view last_status_json_name(LastStatus status);  // "saved", "requestPending"
std::string_view last_status_log_name(LastStatus status);   // "Saved", "RequestPending"
std::optional<LastStatus> last_status_from_json_name(std::string_view name);
std::string_view view_status_name(ViewStatus status);  // "idle", "sessionOpen"
inline ViewStatus view_status_of(LastStatus status) {
  return static_cast<ViewStatus>(status);
}

struct DeviceEntry {
  std::string display_id;  // normalised: nine digits, the first not 0
  bool favorite = false;
  core::u128 last_attempt_unix_ms = 0;
  LastStatus last_status = LastStatus::Saved;
  std::optional<std::string> active_request_id;

  friend bool operator==(const DeviceEntry&, const DeviceEntry&) = default;
};

struct ViewerBook {
  std::uint32_t version = 1;
  std::string username;
  std::string device_name;
  // In memory only; the file keeps it protected for the current user.
  std::string password;
  std::vector<DeviceEntry> entries;

  friend bool operator==(const ViewerBook&, const ViewerBook&) = default;
};

// The permissions of the redeemed session (the screen is not kept).
struct ViewerGrants {
  bool mouse = false;
  bool keyboard = false;
  bool files = false;
  bool clipboard = false;
  bool chat = false;
  bool admin = false;
};

// Wall-clock Unix milliseconds; tests set their own.
using UnixClock = std::function<std::uint64_t()>;

struct ViewerState {
  std::filesystem::path book_path;
  ViewerBook book;
  std::optional<std::string> session_id;
  core::u128 session_expires_unix_ms = 0;
  bool channel_encrypted = false;
  bool remote_desktop_ready = false;
  ViewerGrants granted;
  // The claim of the last request sent; never written or logged.
  std::optional<std::string> claim_secret;

  // What the password is protected with on every save.
  std::shared_ptr<const identity::DataProtection> protection;
  UnixClock clock;
};

struct ViewerError {
  enum class Kind : std::uint8_t { InvalidId, NotViewer, Io, NotFound };
  Kind kind = Kind::InvalidId;
  std::filesystem::path path;  // Io only
  std::string source;          // Io only: the system's error text

  static ViewerError invalid_id() { return {Kind::InvalidId, {}, {}}; }
  static ViewerError not_viewer() { return {Kind::NotViewer, {}, {}}; }
  static ViewerError not_found() { return {Kind::NotFound, {}, {}}; }
  static ViewerError io(std::filesystem::path path, std::string source) {
    return {Kind::Io, std::move(path), std::move(source)};
  }

  // "invalid id", "not viewer", "io {path}: {source}", "not found".
  std::string display() const;
  // The variant's name; for Io followed by its fields in braces.
  std::string debug() const;
  // The sentence the user sees.
  std::string_view user_text() const;
};

// Logs the error to the security log ("viewer error mapped for IPC") and
// returns its user sentence.
std::string map_viewer_error(const ViewerError& error);

// One device as the interface sees it.
struct DeviceView {
  std::string display_id;  // formatted "123 456 789"
  bool favorite = false;
  LastStatus last_status = LastStatus::Saved;
  core::u128 last_attempt_unix_ms = 0;
};

// The payload of "viewer-status" and the result of the viewer commands.
struct ViewerStateView {
  std::string username;
  std::string device_name;
  bool has_password = false;
  ViewStatus status = ViewStatus::Idle;
  std::vector<DeviceView> recent;
  std::vector<DeviceView> favorites;
  bool signaling_ready = true;
  bool remote_desktop_ready = false;
  std::optional<std::string> session_id;
  core::u128 session_expires_unix_ms = 0;
  bool channel_encrypted = false;
  bool screen_sharing = false;
  bool mouse_enabled = false;
  bool keyboard_enabled = false;
  bool files_enabled = false;
  bool clipboard_enabled = false;
  bool chat_enabled = false;
  bool admin_enabled = false;
  std::string capture_resolution = "automatic";
  std::string capture_fps = "automatic";
  std::string capture_monitor = "primary";
};

// Compact JSON, keys in the record's order.
std::string to_json_text(const ViewerStateView& view);

// The purpose under which the operator password is protected.
inline constexpr std::string_view kBookPasswordPurpose = "viewer-book-password";
// Books at or above this many entries are trimmed to it.
inline constexpr std::size_t kBookEntryLimit = 30;

// Reads the book (a missing file gives a new one; a damaged one or one of
// another version is moved to "<name>.bak" and replaced by a new one), then
// saves it, so that the file exists in its current form afterwards. Any read
// error other than a missing file fails with Io and leaves the file alone.
std::expected<ViewerState, ViewerError> load_viewer_book(
    const std::filesystem::path& path, std::shared_ptr<const identity::DataProtection> protection,
    UnixClock clock = {});

// Writes the whole book: a temporary file beside it, flushed, then renamed
// over it, so that a failure at any point leaves the old book or the new one.
std::expected<void, ViewerError> save_viewer_book(const ViewerState& state);

using ViewResult = std::expected<ViewerStateView, ViewerError>;

ViewResult set_operator_profile(ViewerState& state, std::string_view username,
                                std::string_view device_name,
                                const std::optional<std::string>& password);
ViewResult record_lookup(ViewerState& state, std::string_view target,
                         session::LookupOutcome outcome);
ViewResult record_request(ViewerState& state, std::string_view target, std::string_view request_id,
                          std::string_view claim_secret);
ViewResult toggle_favorite_entry(ViewerState& state, std::string_view target);
ViewResult remove_book_entry(ViewerState& state, std::string_view target);
ViewResult record_redeemed_session(ViewerState& state, std::string_view request_id,
                                   std::string_view session_id, core::u128 expires_unix_ms,
                                   const protocol::Permissions& granted);
ViewResult end_viewer_session(ViewerState& state);
// Nothing (and nothing saved) when the polled status changes nothing.
std::expected<std::optional<ViewerStateView>, ViewerError> update_request_status(
    ViewerState& state, std::string_view request_id, std::string_view status_text);
// Clears the session, its flags and grants; entries at sessionOpen become
// requestClosed now. Does not save.
void close_session_entries(ViewerState& state);

void trim_book_entries(ViewerBook& book);
ViewerStateView build_viewer_view(const ViewerState& state, ViewStatus status);

// The request the viewer loop polls: the first entry's open request.
std::optional<std::string> open_request_id(const ViewerBook& book);

// Control characters dropped, the first 64 characters kept, then trimmed.
std::string clean_text(std::string_view text);
// COMPUTERNAME, else HOSTNAME, else "Bu bilgisayar".
std::string default_device_name();

}  // namespace ty::desktop::app
