/*
 * Turns the address book into JSON text and back, and replaces files on disk as a whole. Reading
 * is strict: one bad member or entry rejects the text, so the caller gets an error and not part of
 * a book. Writing takes the password only as the protected hex the caller has prepared. Text that
 * does not parse can still be cleaned, because the scrubber works on characters; its result goes
 * through the same file writer to the backup path. That writer fills a temporary file, syncs it
 * and renames it over the target.
 */
#include "ty/desktop/app/viewer/viewer_book_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#include "ty/core/hex.hpp"
#include "ty/core/strict_json.hpp"
#include "ty/crypto/crypto.hpp"
#include "ty/desktop/app/json_writer.hpp"

namespace ty::desktop::app {

namespace {

namespace json = core::json;

// Checks each member before it fills the entry, and stops at the first error. The caller turns any
// of these errors into BadEntry.
json::Result<DeviceEntry> read_entry(const json::Value& value) {
  auto object = value.object("struct DeviceEntry");
  if (!object) return std::unexpected(object.error());
  DeviceEntry entry;
  auto display_id = object->required<std::string>("displayId");
  if (!display_id) return std::unexpected(display_id.error());
  auto favorite = object->required<bool>("favorite");
  if (!favorite) return std::unexpected(favorite.error());
  auto last_attempt = object->required<core::u128>("lastAttemptUnixMs");
  if (!last_attempt) return std::unexpected(last_attempt.error());
  auto status_value = object->required_value("lastStatus");
  if (!status_value) return std::unexpected(status_value.error());
  auto status_text = (*status_value)->as<std::string>();
  if (!status_text) return std::unexpected(status_text.error());
  auto status = last_status_from_json_name(*status_text);
  // An unknown status is an error and does not fall back to Saved, so one such entry makes the
  // whole book unreadable.
  if (!status) return std::unexpected((*status_value)->invalid_value("a known status"));
  auto request = object->nullable<std::string>("activeRequestId");
  if (!request) return std::unexpected(request.error());
  entry.display_id = std::move(*display_id);
  entry.favorite = *favorite;
  entry.last_attempt_unix_ms = *last_attempt;
  entry.last_status = *status;
  entry.active_request_id = std::move(*request);
  return entry;
}

// Two spaces for each level: level 3 gives six.
std::string indent(int level) {
  return std::string(static_cast<std::size_t>(level) * 2, ' ');
}

std::string json_quoted(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

std::string errno_text(int error) {
  return std::system_category().message(error);
}

// A file descriptor closed when it goes out of scope.
class Fd {
 public:
  // Takes over the descriptor. A negative one, from an open that failed, is accepted and not
  // closed; callers test get() before use.
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Gives the descriptor away and leaves -1 behind, so the destructor does not close it a second
  // time.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// write may take fewer bytes than it was given. When 6 of 10 are taken, the next round passes the
// last 4. An interrupted call is repeated, and a result of 0 counts as failure so the loop cannot
// run forever.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Six random bytes as twelve hex digits, so that two writers do not pick the same temporary name
// in practice.
std::string temp_suffix() {
  std::array<std::uint8_t, 6> bytes{};
  ty::crypto::fill_random(bytes);
  return core::encode_hex(bytes);
}

}  // namespace

// Each failure has its own error code, though load_viewer_book treats them alike. The version is
// read but not judged here; the caller compares it with 1.
std::expected<BookText, BookTextError> read_viewer_book_text(std::string_view text) {
  auto root = json::parse(text);
  if (!root) return std::unexpected(BookTextError::NotJson);
  auto object = root->object("struct ViewerBook");
  if (!object) return std::unexpected(BookTextError::NotAnObject);
  BookText read;
  auto version = object->required<std::uint32_t>("version");
  auto username = object->required<std::string>("username");
  auto device_name = object->required<std::string>("deviceName");
  // Both password members may be absent and then become empty strings. A member that is present
  // with the wrong type still rejects the text.
  auto password = object->optional<std::string>("password");
  auto protected_hex = object->optional<std::string>("passwordProtectedHex");
  auto entries_value = object->required_value("entries");
  if (!version || !username || !device_name || !password || !protected_hex || !entries_value) {
    return std::unexpected(BookTextError::BadMember);
  }
  auto entries = (*entries_value)->array();
  if (!entries) return std::unexpected(BookTextError::BadMember);
  for (const auto& item : *entries) {
    auto entry = read_entry(item);
    if (!entry) return std::unexpected(BookTextError::BadEntry);
    read.book.entries.push_back(std::move(*entry));
  }
  read.book.version = *version;
  read.book.username = std::move(*username);
  read.book.device_name = std::move(*device_name);
  read.book.password = password->value_or("");
  read.password_protected_hex = protected_hex->value_or("");
  return read;
}

// Builds the text by hand in a fixed order and layout, with strings escaped by json_quoted. The
// member names must match those in read_viewer_book_text and read_entry, or a saved book will not
// load again.
std::string write_viewer_book_text(const ViewerBook& book,
                                   std::string_view password_protected_hex) {
  std::string out = "{\n";
  out += indent(1) + "\"version\": " + std::to_string(book.version) + ",\n";
  out += indent(1) + "\"username\": " + json_quoted(book.username) + ",\n";
  out += indent(1) + "\"deviceName\": " + json_quoted(book.device_name) + ",\n";
  // The plain member is written empty whatever book.password holds; the password travels only in
  // the protected hex below.
  out += indent(1) + "\"password\": \"\",\n";
  out += indent(1) + "\"passwordProtectedHex\": " + json_quoted(password_protected_hex) + ",\n";
  if (book.entries.empty()) {
    out += indent(1) + "\"entries\": []\n";
  } else {
    out += indent(1) + "\"entries\": [\n";
    for (std::size_t i = 0; i < book.entries.size(); ++i) {
      const DeviceEntry& entry = book.entries[i];
      out += indent(2) + "{\n";
      out += indent(3) + "\"displayId\": " + json_quoted(entry.display_id) + ",\n";
      out += indent(3) + "\"favorite\": " + (entry.favorite ? "true" : "false") + ",\n";
      out += indent(3) +
             "\"lastAttemptUnixMs\": " + core::u128_to_string(entry.last_attempt_unix_ms) + ",\n";
      out += indent(3) +
             "\"lastStatus\": " + json_quoted(last_status_json_name(entry.last_status)) + ",\n";
      out += indent(3) + "\"activeRequestId\": " +
             (entry.active_request_id ? json_quoted(*entry.active_request_id) : "null") + "\n";
      // JSON allows no comma after the last element, so of three entries the first two end with a
      // comma.
      out += indent(2) + (i + 1 < book.entries.size() ? "},\n" : "}\n");
    }
    out += indent(1) + "]\n";
  }
  out += "}";
  return out;
}

std::string scrub_plain_password(std::string_view text) {
  // The closing quote is part of the search text, so "passwordProtectedHex" does not match and its
  // value is kept.
  static constexpr std::string_view kKey = "\"password\"";
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t key = text.find(kKey, at);
    if (key == std::string_view::npos) break;
    std::size_t i = key + kKey.size();
    auto skip_space = [&] {
      while (i < text.size() &&
             (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n'))
        ++i;
    };
    skip_space();
    // No colon follows, so this was a value and not a key, as in "username": "password". The text
    // is copied unchanged and the search goes on behind it.
    if (i >= text.size() || text[i] != ':') {
      out.append(text.substr(at, i - at));
      at = i;
      continue;
    }
    ++i;
    skip_space();
    // A value that is not a string, such as null, is kept as it is.
    if (i >= text.size() || text[i] != '"') {
      out.append(text.substr(at, i - at));
      at = i;
      continue;
    }
    // Keep everything up to and with the opening quote, drop the value.
    out.append(text.substr(at, i + 1 - at));
    // Walks to the closing quote. A backslash skips two characters, so in a\"b the inner quote
    // does not end the value and the whole of it is dropped. "password": "ab" comes out as
    // "password": "".
    std::size_t end = i + 1;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    if (end >= text.size()) return out;  // unterminated: nothing of it is kept
    at = end;                            // the closing quote is copied next
  }
  out.append(text.substr(at));
  return out;
}

// Until the rename, the target keeps its old content, and each failure up to then removes the
// temporary file. Errors name the target path, not the temporary one.
std::expected<void, ViewerError> write_book_file(const std::filesystem::path& path,
                                                 std::string_view bytes,
                                                 const std::function<void()>& before_rename) {
  // The temporary file lies in the target's own folder because rename cannot move a file between
  // file systems.
  const std::filesystem::path temp =
      path.parent_path() / ("." + path.filename().string() + ".tmp-" + temp_suffix());
  // O_EXCL refuses a name that already exists, so no other file is overwritten. Mode 0600 lets
  // just the owner read the book from the moment it is created.
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(ViewerError::io(path, errno_text(errno)));
  // The data is synced before the rename; otherwise a crash could leave the new name on a file
  // whose content never reached the disk.
  if (!write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return std::unexpected(ViewerError::io(path, errno_text(error)));
  }
  // Closed by hand because a close can report a late write error, which the destructor of Fd would
  // ignore.
  if (::close(fd.release()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return std::unexpected(ViewerError::io(path, errno_text(error)));
  }
  // Runs when the temporary file is complete and the target still has its old content; an empty
  // function is skipped.
  if (before_rename) before_rename();
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return std::unexpected(ViewerError::io(path, errno_text(error)));
  }
  // The rename itself reaches the disk with the folder.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The new file is already in place, so a failed sync of the folder is not reported as a failed
  // save.
  if (dir.get() >= 0) (void)::fsync(dir.get());
  return {};
}

// Replaces the last extension: book.json gives book.json.bak, and book.dat gives that name too. A
// later backup replaces the earlier one.
std::filesystem::path book_backup_path(const std::filesystem::path& path) {
  std::filesystem::path backup = path;
  backup.replace_extension("json.bak");
  return backup;
}

}  // namespace ty::desktop::app
