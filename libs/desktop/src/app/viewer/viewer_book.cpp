// The address book's operations. Each works on the locked ViewerState, saves
// the whole book when it changed it, and returns the view the caller sends.
#include "ty/desktop/app/viewer/viewer_book.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <system_error>

#include "ty/core/hex.hpp"
#include "ty/core/logging/log.hpp"
#include "ty/core/paths.hpp"
#include "ty/core/text.hpp"
#include "ty/core/time.hpp"
#include "ty/crypto/crypto.hpp"
#include "ty/desktop/app/viewer/viewer_book_file.hpp"
#include "ty/protocol/display_id.hpp"

namespace ty::desktop::app {

namespace {

// The log target of the viewer's book operations; the mapped errors in map_viewer_error are logged
// under "security" instead.
constexpr std::string_view kViewerTarget = "ty_desktop::viewer";
// Limits passed to core::clean_chars: 64 for the user and device names, 128 for the password.
constexpr std::size_t kTextLimit = 64;
constexpr std::size_t kPasswordLimit = 128;

// The three spellings of one status: json is stored in the book and read back from it, log goes
// into log lines, and view is sent as the status of a ViewerStateView.
struct StatusNames {
  std::string_view json;
  std::string_view log;
  std::string_view view;
};

// The row number is the numeric value of the status, for LastStatus and ViewStatus alike, so rows
// must stay in the order of both enums. Row 5, for instance, is Online. Moving a row would change
// the names written for existing values and the values read from saved books. Row 0 is "saved" in
// the book but "idle" in the view.
constexpr StatusNames kStatusNames[] = {
    {"saved", "Saved", "idle"},
    {"notDispatched", "NotDispatched", "notDispatched"},
    {"unreachable", "Unreachable", "unreachable"},
    {"notFound", "NotFound", "notFound"},
    {"offline", "Offline", "offline"},
    {"online", "Online", "online"},
    {"requestPending", "RequestPending", "requestPending"},
    {"requestAccepted", "RequestAccepted", "requestAccepted"},
    {"requestRejected", "RequestRejected", "requestRejected"},
    {"requestExpired", "RequestExpired", "requestExpired"},
    {"requestClosed", "RequestClosed", "requestClosed"},
    {"sessionOpen", "SessionOpen", "sessionOpen"},
};

// Looks a code up by position. A code past the end gives row 0, so a bad cast yields "saved" or
// "idle" and not a read outside the table.
const StatusNames& names_of(std::uint8_t code) {
  return kStatusNames[code < std::size(kStatusNames) ? code : 0];
}

// A clock set in the state wins over the system time, which lets a caller fix the times written to
// entries.
std::uint64_t now_ms(const ViewerState& state) {
  return state.clock ? state.clock() : core::unix_millis();
}

// Compares the stored text exactly, so callers pass an ID that normalize_display_id has already
// put in its stored form. The pointer goes into the entries vector: a push_back or
// trim_book_entries can make it stale, so use it before either.
DeviceEntry* find_entry(ViewerBook& book, std::string_view display_id) {
  for (auto& entry : book.entries) {
    if (entry.display_id == display_id) return &entry;
  }
  return nullptr;
}

std::string errno_text(int error) {
  return std::system_category().message(error);
}

// An empty book that already has a device name; the other members keep the defaults of ViewerBook.
ViewerBook new_book() {
  ViewerBook book;
  book.device_name = default_device_name();
  return book;
}

// The password of a book as read: the protected form when there is one (a
// form that cannot be opened gives no password), else the plain member.
std::string password_of(const BookText& read, const identity::DataProtection* protection) {
  // The protected form wins even when a plain password is also present. The plain member counts
  // just for a book that has no protected form.
  if (read.password_protected_hex.empty()) return read.book.password;
  if (protection == nullptr) return {};
  auto blob = core::decode_hex(read.password_protected_hex);
  if (!blob) return {};
  auto plain = protection->unprotect(*blob, kBookPasswordPurpose);
  if (!plain) return {};
  // The opened bytes are copied into a string and checked, because a blob can open correctly and
  // still not hold text; such bytes count as no password.
  std::string text(reinterpret_cast<const char*>(plain->bytes().data()), plain->size());
  if (!core::is_valid_utf8(text)) return {};
  return text;
}

// A damaged book goes to its backup without a password readable in it.
void back_up_damaged_book(const std::filesystem::path& path, std::string_view text) {
  (void)write_book_file(book_backup_path(path), scrub_plain_password(text));
  core::log_warn(kViewerTarget, "viewer book bozuktu, yedeklenip sıfırlandı",
                 {{"path", path.string()}});
}

// Reads to the end in chunks of 4096 bytes and closes the descriptor on success and on failure. An
// empty file gives an empty string, not an error.
std::expected<std::string, ViewerError> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ViewerError::io(path, errno_text(errno)));
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A signal can interrupt the read before any data arrives; that is not a failure, so the same
    // read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before the close, which may set errno itself and hide the reason the read failed.
      const int error = errno;
      ::close(fd);
      return std::unexpected(ViewerError::io(path, errno_text(error)));
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The common end of the operations that change the book: save first, then build the view, so a
// caller gets no view of a change that did not reach the disk. A failed save returns the error but
// does not undo the change in memory.
ViewResult saved_view(ViewerState& state, ViewStatus status) {
  if (auto saved = save_viewer_book(state); !saved) return std::unexpected(saved.error());
  return build_viewer_view(state, status);
}

// Drops what belongs to the session and leaves the book's entries alone. The expiry time is not
// reset; build_viewer_view reports 0 for it when there is no session ID.
void clear_session(ViewerState& state) {
  state.session_id.reset();
  state.channel_encrypted = false;
  state.remote_desktop_ready = false;
  state.granted = {};
}

// What update_request_status does with one answer of the server. A terminal answer drops the
// request ID and the claim secret, clears_session also resets the session fields, and a row
// without applies_during_session is ignored while a session is recorded.
struct PolledStatus {
  std::string_view text;
  LastStatus status;
  bool terminal;
  bool clears_session;
  bool applies_during_session;
};

// "accepted" clears the session fields, so it must not apply during a session: a late answer would
// wipe the session just redeemed. "session" is terminal too but keeps those fields. "missing" is
// recorded as expired, since the book has no status of its own for it.
constexpr PolledStatus kPolledStatuses[] = {
    {"pending", LastStatus::RequestPending, false, false, false},
    {"accepted", LastStatus::RequestAccepted, true, true, false},
    {"rejected", LastStatus::RequestRejected, true, true, true},
    {"expired", LastStatus::RequestExpired, true, true, true},
    {"missing", LastStatus::RequestExpired, true, true, true},
    {"disconnected", LastStatus::RequestClosed, true, true, true},
    {"session", LastStatus::SessionOpen, true, false, true},
};

// Hashes the session ID and formats the digest, so log lines about one session can be matched
// without showing the ID.
std::string session_fingerprint(std::string_view session_id) {
  const auto digest = crypto::sha256(session_id);
  return protocol::fingerprint_hex(digest);
}

}  // namespace

std::string_view last_status_json_name(LastStatus status) {
  return names_of(static_cast<std::uint8_t>(status)).json;
}

std::string_view last_status_log_name(LastStatus status) {
  return names_of(static_cast<std::uint8_t>(status)).log;
}

// The reverse of last_status_json_name: the row where the name is found is the enum value, so
// "online" at row 5 becomes LastStatus::Online. Case matters, and an unknown name gives nullopt,
// which makes the book reader reject the entry.
std::optional<LastStatus> last_status_from_json_name(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kStatusNames); ++i) {
    if (kStatusNames[i].json == name) return static_cast<LastStatus>(i);
  }
  return std::nullopt;
}

std::string_view view_status_name(ViewStatus status) {
  return names_of(static_cast<std::uint8_t>(status)).view;
}

// The one-line form for logs, with the path and the system's message for Io. NotFound leaves the
// switch, so the last return also serves a kind value outside the enum.
std::string ViewerError::display() const {
  switch (kind) {
    case Kind::InvalidId:
      return "invalid id";
    case Kind::NotViewer:
      return "not viewer";
    case Kind::Io:
      return "io " + path.string() + ": " + source;
    case Kind::NotFound:
      break;
  }
  return "not found";
}

// The form that names the error kind, logged next to display(). Path and source are put between
// quotes as they are, without escaping, so this text is for people and not for a parser.
std::string ViewerError::debug() const {
  switch (kind) {
    case Kind::InvalidId:
      return "InvalidId";
    case Kind::NotViewer:
      return "NotViewer";
    case Kind::Io:
      return "Io { path: \"" + path.string() + "\", source: \"" + source + "\" }";
    case Kind::NotFound:
      break;
  }
  return "NotFound";
}

// What the user may read: no path and no system message, even for Io. The detail stays in
// display() and debug().
std::string_view ViewerError::user_text() const {
  switch (kind) {
    case Kind::InvalidId:
      return "Bağlantı kodu geçersiz.";
    case Kind::NotViewer:
      return "Bu işlem yalnızca Viewer uygulamasında geçerlidir.";
    case Kind::Io:
      return "İşlem şu an tamamlanamadı.";
    case Kind::NotFound:
      break;
  }
  return "Kayıt bulunamadı.";
}

// Splits an error in two: the full detail goes to the log, and the caller gets just the general
// sentence to pass on.
std::string map_viewer_error(const ViewerError& error) {
  core::log_error("security", "viewer error mapped for IPC",
                  {{"error", error.display()}, {"detail", error.debug()}});
  return std::string(error.user_text());
}

// Gives a state whose book is also on disk. A missing file starts a new book. A file that cannot
// be read, or is not UTF-8, is an error and stays untouched. Text that does not parse, or has a
// version other than 1, is backed up and replaced by a new book.
std::expected<ViewerState, ViewerError> load_viewer_book(
    const std::filesystem::path& path, std::shared_ptr<const identity::DataProtection> protection,
    UnixClock clock) {
  ViewerState state;
  state.book_path = path;
  state.protection = std::move(protection);
  state.clock = std::move(clock);

  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // Only a book that is not there is a new book; anything else (no
    // access, a broken folder) is reported and the file is left alone.
    if (errno != ENOENT) return std::unexpected(ViewerError::io(path, errno_text(errno)));
    state.book = new_book();
  } else {
    auto text = read_whole_file(path);
    if (!text) return std::unexpected(text.error());
    if (!core::is_valid_utf8(*text)) {
      return std::unexpected(ViewerError::io(path, "stream did not contain valid UTF-8"));
    }
    auto read = read_viewer_book_text(*text);
    if (!read || read->book.version != 1) {
      back_up_damaged_book(path, *text);
      state.book = new_book();
    } else {
      // The password is worked out before the book is moved from, because password_of may return
      // the plain member of that same book.
      std::string password = password_of(*read, state.protection.get());
      state.book = std::move(read->book);
      state.book.password = std::move(password);
    }
  }
  // Saving right after the load creates the file of a new book and replaces a plain password. A
  // book read with "password": "abc" and no protected form is written back with an empty
  // "password" and the hex of the protected blob. If that save fails, the load fails.
  if (auto saved = save_viewer_book(state); !saved) return std::unexpected(saved.error());
  return state;
}

// Writes the whole book from memory: folder first, then the password's protected form, then the
// file. A failure in the first two returns before write_book_file, so the old book is still in
// place.
std::expected<void, ViewerError> save_viewer_book(const ViewerState& state) {
  const std::filesystem::path& path = state.book_path;
  if (path.has_parent_path()) {
    if (auto error = core::create_private_directories(path.parent_path())) {
      return std::unexpected(ViewerError::io(path.parent_path(), error.message()));
    }
  }
  std::string protected_hex;
  // Without a password the protection is not needed and an empty hex string is written. With one,
  // a missing protection is an error; the password is not written in plain form instead.
  if (!state.book.password.empty()) {
    if (!state.protection) {
      return std::unexpected(ViewerError::io(path, "no data protection for the password"));
    }
    const std::string& password = state.book.password;
    auto blob = state.protection->protect(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(password.data()),
                                      password.size()),
        kBookPasswordPurpose);
    if (!blob) return std::unexpected(ViewerError::io(path, describe(blob.error())));
    protected_hex = core::encode_hex(*blob);
  }
  return write_book_file(path, write_viewer_book_text(state.book, protected_hex));
}

// Replaces both names each time, with an empty device name falling back to the default. The
// password changes only on request: absent or empty keeps the stored one, "-" removes it, and
// other text replaces it after cleaning.
ViewResult set_operator_profile(ViewerState& state, std::string_view username,
                                std::string_view device_name,
                                const std::optional<std::string>& password) {
  state.book.username = clean_text(username);
  std::string device = clean_text(device_name);
  state.book.device_name = device.empty() ? default_device_name() : std::move(device);
  if (password && !password->empty()) {
    state.book.password =
        *password == "-" ? std::string() : core::clean_chars(*password, kPasswordLimit);
  }
  auto view = saved_view(state, ViewStatus::Idle);
  if (view) core::log_info(kViewerTarget, "operator profile saved");
  return view;
}

// Writes the result of a lookup to the entry of that ID, adding one when it is new. An existing
// entry keeps its favorite mark and its open request. An ID that does not normalize is refused
// before anything changes.
ViewResult record_lookup(ViewerState& state, std::string_view target,
                         session::LookupOutcome outcome) {
  auto id = protocol::normalize_display_id(target);
  if (!id) return std::unexpected(ViewerError::invalid_id());
  // The outcomes follow the order of LastStatus without its first value, Saved. Outcome 0
  // therefore becomes 1, NotDispatched, and outcome 4 becomes 5, Online. A change to either enum
  // must keep this offset of one.
  const auto status = static_cast<LastStatus>(static_cast<std::uint8_t>(outcome) + 1);
  const std::uint64_t now = now_ms(state);
  if (DeviceEntry* entry = find_entry(state.book, *id)) {
    entry->last_attempt_unix_ms = now;
    entry->last_status = status;
  } else {
    state.book.entries.push_back({*id, false, now, status, std::nullopt});
  }
  // Trimming comes after the entry is updated, so its new time decides its place; it also ends the
  // use of the entry pointer.
  trim_book_entries(state.book);
  auto view = saved_view(state, view_status_of(status));
  if (view) {
    core::log_info(kViewerTarget, "device lookup recorded; remote session was not started",
                   {{"target_display_id", protocol::format_display_id(*id)},
                    {"status", last_status_log_name(status)}});
  }
  return view;
}

ViewResult record_request(ViewerState& state, std::string_view target, std::string_view request_id,
                          std::string_view claim_secret) {
  auto id = protocol::normalize_display_id(target);
  if (!id) return std::unexpected(ViewerError::invalid_id());
  // The state has room for one claim secret, so one request can be open at a time. The other
  // entries lose their request ID here; otherwise open_request_id could find an older request and
  // poll it with the wrong secret.
  for (auto& entry : state.book.entries) {
    if (entry.display_id != *id) entry.active_request_id.reset();
  }
  const std::uint64_t now = now_ms(state);
  if (DeviceEntry* entry = find_entry(state.book, *id)) {
    entry->last_attempt_unix_ms = now;
    entry->last_status = LastStatus::RequestPending;
    entry->active_request_id = std::string(request_id);
  } else {
    state.book.entries.push_back(
        {*id, false, now, LastStatus::RequestPending, std::string(request_id)});
  }
  // Kept in the state only: write_viewer_book_text has no member for it, while the request ID is
  // saved with the entry.
  state.claim_secret = std::string(claim_secret);
  trim_book_entries(state.book);
  auto view = saved_view(state, ViewStatus::RequestPending);
  if (view)
    core::log_info(kViewerTarget, "connection request sent; remote desktop was not started");
  return view;
}

ViewResult toggle_favorite_entry(ViewerState& state, std::string_view target) {
  auto id = protocol::normalize_display_id(target);
  if (!id) return std::unexpected(ViewerError::invalid_id());
  if (DeviceEntry* entry = find_entry(state.book, *id)) {
    entry->favorite = !entry->favorite;
  } else {
    // An ID not yet in the book is added as a favorite with time 0 and status Saved. Saved keeps
    // it out of the recent list, and time 0 puts it behind entries that were tried. A second
    // toggle clears the mark but leaves the entry in the book.
    state.book.entries.push_back({*id, true, 0, LastStatus::Saved, std::nullopt});
  }
  trim_book_entries(state.book);
  return saved_view(state, ViewStatus::Idle);
}

ViewResult remove_book_entry(ViewerState& state, std::string_view target) {
  auto id = protocol::normalize_display_id(target);
  if (!id) return std::unexpected(ViewerError::invalid_id());
  const auto removed = std::erase_if(
      state.book.entries, [&](const DeviceEntry& entry) { return entry.display_id == *id; });
  // Nothing was changed, so the file is not written again.
  if (removed == 0) return std::unexpected(ViewerError::not_found());
  return saved_view(state, ViewStatus::Idle);
}

// Records the session in memory and closes its request in the book. The session is kept even when
// no entry holds the request ID, for example after the entry was removed.
ViewResult record_redeemed_session(ViewerState& state, std::string_view request_id,
                                   std::string_view session_id, core::u128 expires_unix_ms,
                                   const protocol::Permissions& granted) {
  // The new session has no channel yet. Until the viewer loop sets these flags, build_viewer_view
  // reports the permissions below as off, even those that were granted.
  state.channel_encrypted = false;
  state.remote_desktop_ready = false;
  state.granted = {granted.mouse,     granted.keyboard, granted.files,
                   granted.clipboard, granted.chat,     granted.admin};
  state.session_id = std::string(session_id);
  state.session_expires_unix_ms = expires_unix_ms;
  for (auto& entry : state.book.entries) {
    if (entry.active_request_id == request_id) {
      entry.last_status = LastStatus::SessionOpen;
      entry.last_attempt_unix_ms = now_ms(state);
      // The request has been used up: without its ID open_request_id no longer returns it, and the
      // loop stops polling for it.
      entry.active_request_id.reset();
      break;
    }
  }
  state.claim_secret.reset();
  auto view = saved_view(state, ViewStatus::SessionOpen);
  if (view) {
    // The session ID opens the session's endpoints: only its fingerprint is logged.
    core::log_info(kViewerTarget, "secure session redeemed",
                   {{"session_fingerprint", session_fingerprint(session_id)},
                    {"mouse", granted.mouse},
                    {"keyboard", granted.keyboard}});
  }
  return view;
}

// Resets the session and marks its entries closed, all with the same time. It does not save;
// end_viewer_session and the viewer loop do that afterwards.
void close_session_entries(ViewerState& state) {
  clear_session(state);
  const std::uint64_t now = now_ms(state);
  for (auto& entry : state.book.entries) {
    if (entry.last_status == LastStatus::SessionOpen) {
      entry.last_status = LastStatus::RequestClosed;
      entry.last_attempt_unix_ms = now;
    }
  }
}

// Needs no open session: without one it still saves and returns a view with RequestClosed.
ViewResult end_viewer_session(ViewerState& state) {
  close_session_entries(state);
  return saved_view(state, ViewStatus::RequestClosed);
}

// Applies one polled answer. nullopt means that nothing changed and there is no view to send: the
// text is unknown, the answer does not count during a session, no entry has this request, or the
// status is the same as before.
std::expected<std::optional<ViewerStateView>, ViewerError> update_request_status(
    ViewerState& state, std::string_view request_id, std::string_view status_text) {
  const PolledStatus* polled = nullptr;
  for (const auto& candidate : kPolledStatuses) {
    if (candidate.text == status_text) polled = &candidate;
  }
  if (polled == nullptr) return std::nullopt;
  if (state.session_id && !polled->applies_during_session) return std::nullopt;
  DeviceEntry* entry = nullptr;
  for (auto& candidate : state.book.entries) {
    // An entry without a request does not match, even for an empty request_id, because an empty
    // optional differs from every string.
    if (candidate.active_request_id == request_id) {
      entry = &candidate;
      break;
    }
  }
  if (entry == nullptr) return std::nullopt;
  // Repeated "pending" answers stop here, which avoids a write to disk and an event for each poll.
  // A terminal answer goes on even when the status is equal, since the request ID must still be
  // dropped.
  if (entry->last_status == polled->status && !polled->terminal) return std::nullopt;
  entry->last_status = polled->status;
  entry->last_attempt_unix_ms = now_ms(state);
  if (polled->terminal) {
    entry->active_request_id.reset();
    state.claim_secret.reset();
  }
  if (auto saved = save_viewer_book(state); !saved) return std::unexpected(saved.error());
  // Done after the save, so a failed save leaves the session fields as they were.
  if (polled->terminal && polled->clears_session) clear_session(state);
  return build_viewer_view(state, view_status_of(polled->status));
}

// Puts the newest attempt first and cuts the book to kBookEntryLimit, favorites before others. If
// the limit were 10, a book with 3 favorites and 9 others would keep the 3 favorites and the 7
// newest others. The sort is stable, so entries with equal times keep their order.
void trim_book_entries(ViewerBook& book) {
  auto& entries = book.entries;
  if (entries.size() < 2) return;
  std::stable_sort(entries.begin(), entries.end(), [](const DeviceEntry& a, const DeviceEntry& b) {
    return a.last_attempt_unix_ms > b.last_attempt_unix_ms;
  });
  if (entries.size() <= kBookEntryLimit) return;
  std::vector<DeviceEntry> favorites;
  std::vector<DeviceEntry> others;
  for (auto& entry : entries) (entry.favorite ? favorites : others).push_back(std::move(entry));
  // The test comes before the subtraction because the sizes are unsigned: with more favorites than
  // the limit the difference would wrap to a huge number.
  const std::size_t kept_others =
      favorites.size() <= kBookEntryLimit ? kBookEntryLimit - favorites.size() : 0;
  if (favorites.size() > kBookEntryLimit) favorites.resize(kBookEntryLimit);
  if (others.size() > kept_others) others.resize(kept_others);
  // After a cut the favorites stand before the others, so the book is no longer in pure time
  // order. build_viewer_view therefore sorts its lists itself.
  entries = std::move(favorites);
  std::move(others.begin(), others.end(), std::back_inserter(entries));
}

// Derives the view without changing the state. The password is reduced to a yes or no. The capture
// fields are not set here; capture_view_fields fills them later.
ViewerStateView build_viewer_view(const ViewerState& state, ViewStatus status) {
  ViewerStateView view;
  view.username = state.book.username;
  view.device_name = state.book.device_name;
  view.has_password = !state.book.password.empty();
  view.status = status;
  auto device_view = [](const DeviceEntry& entry) {
    return DeviceView{protocol::format_display_id(entry.display_id), entry.favorite,
                      entry.last_status, entry.last_attempt_unix_ms};
  };
  for (const auto& entry : state.book.entries) {
    // The two tests are independent: a favorite that was also tried appears in both lists, and an
    // entry that is neither appears in none.
    if (entry.last_status != LastStatus::Saved) view.recent.push_back(device_view(entry));
    if (entry.favorite) view.favorites.push_back(device_view(entry));
  }
  std::stable_sort(view.recent.begin(), view.recent.end(),
                   [](const DeviceView& a, const DeviceView& b) {
                     return a.last_attempt_unix_ms > b.last_attempt_unix_ms;
                   });
  // Favorites are ordered by the text of their formatted ID, so a new attempt does not move them.
  std::stable_sort(
      view.favorites.begin(), view.favorites.end(),
      [](const DeviceView& a, const DeviceView& b) { return a.display_id < b.display_id; });
  const bool session = state.session_id.has_value();
  // The permissions depend on both a session and an encrypted channel. With mouse granted but the
  // channel not ready, mouse_enabled stays false.
  const bool open = session && state.channel_encrypted;
  view.remote_desktop_ready = session && state.remote_desktop_ready;
  view.session_id = state.session_id;
  view.session_expires_unix_ms = session ? state.session_expires_unix_ms : core::u128{0};
  view.channel_encrypted = open;
  view.screen_sharing = view.remote_desktop_ready;
  view.mouse_enabled = open && state.granted.mouse;
  view.keyboard_enabled = open && state.granted.keyboard;
  view.files_enabled = open && state.granted.files;
  view.clipboard_enabled = open && state.granted.clipboard;
  view.chat_enabled = open && state.granted.chat;
  view.admin_enabled = open && state.granted.admin;
  return view;
}

// Returns the first open request in book order. The viewer loop polls it and also uses its
// presence to choose the pause between rounds.
std::optional<std::string> open_request_id(const ViewerBook& book) {
  for (const auto& entry : book.entries) {
    if (entry.active_request_id) return entry.active_request_id;
  }
  return std::nullopt;
}

std::string clean_text(std::string_view text) {
  // Trimming follows the limit, so white space left at the cut goes as well. Text of white space
  // alone becomes empty, which set_operator_profile relies on for the default device name.
  return std::string(core::trim_white_space(core::clean_chars(text, kTextLimit)));
}

std::string default_device_name() {
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
    const char* value = std::getenv(name);
    // A name that is not UTF-8 is passed over, because it would go into the book and
    // load_viewer_book refuses a file that is not valid UTF-8.
    if (value != nullptr && core::is_valid_utf8(value)) return value;
  }
  return "Bu bilgisayar";
}

}  // namespace ty::desktop::app
