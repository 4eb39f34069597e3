#pragma once
// The text of "viewer-book.json" and how it reaches the disk.
//
// Written form: UTF-8 JSON, two spaces per level, one member per line, a
// colon and one space after each key, "[]" for an empty list, characters
// beyond ASCII as UTF-8, no line break after the closing brace:
//   {
//     "version": 1,
//     "username": "op",
//     "deviceName": "desk",
//     "password": "",
//     "passwordProtectedHex": "5459...",
//     "entries": [
//       {
//         "displayId": "123456789",
//         "favorite": true,
//         "lastAttemptUnixMs": 1700000000000,
//         "lastStatus": "online",
//         "activeRequestId": null
//       }
//     ]
//   }
// "password" is always written empty; the password travels only protected.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "ty/desktop/app/viewer/viewer_book.hpp"

namespace ty::desktop::app {

// A book as read: `book.password` holds the "password" member as written.
struct BookText {
  ViewerBook book;
  std::string password_protected_hex;
};

// Reads by the book's rules: the root an object with "version" (u32),
// "username", "deviceName" (texts) and "entries" (list) required, "password"
// and "passwordProtectedHex" optional texts; each entry an object with
// "displayId" (text), "favorite" (boolean), "lastAttemptUnixMs" (u128) and
// "lastStatus" (one of the twelve names) required, "activeRequestId" a text,
// null or absent. Other keys are skipped; a key twice is an error. The
// version is not checked here.
enum class BookTextError : std::uint8_t {
  NotJson,      // not one JSON value (a key twice, text after it, empty)
  NotAnObject,  // a JSON value other than an object
  BadMember,    // a member of the root missing, or of a wrong type
  BadEntry,     // an entry that breaks the entry rules
};
[[nodiscard]] std::expected<BookText, BookTextError> read_viewer_book_text(std::string_view text);

std::string write_viewer_book_text(const ViewerBook& book, std::string_view password_protected_hex);

// The text with the value of every "password" member emptied, found by its
// spelling alone, so that it works on text that is not valid JSON; an
// unterminated value is emptied to the end of the text.
std::string scrub_plain_password(std::string_view text);

// Writes `bytes` to `path` through a private temporary file in the same
// folder, flushed to disk and renamed over `path`. `before_rename`, when
// given, runs once the temporary file is complete (tests end the process
// there). Fails with Io naming `path`.
std::expected<void, ViewerError> write_book_file(const std::filesystem::path& path,
                                                 std::string_view bytes,
                                                 const std::function<void()>& before_rename = {});

// The backup name of a damaged book: its extension replaced by "json.bak"
// ("viewer-book.json" gives "viewer-book.json.bak").
std::filesystem::path book_backup_path(const std::filesystem::path& path);

}  // namespace ty::desktop::app
