// The address book: its exact file form, how damaged and old files are read,
// the protected password, the trim, the operations and their view.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "ty/core/hex.hpp"
#include "ty/desktop/app/viewer/viewer_book.hpp"
#include "ty/desktop/app/viewer/viewer_book_file.hpp"
#include "ty/testing/log_capture.hpp"
#include "ty/testing/temp_dir.hpp"

namespace ty::desktop::app {
namespace {

using session::LookupOutcome;

// Reads in binary mode, so comparisons are byte for byte. A missing file and an empty one both
// give an empty string, so tests for absence ask exists() instead.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream out;
  out << file.rdbuf();
  return out.str();
}

// The search resumes one character after each hit, so overlapping hits count: "aa" occurs twice in
// "aaa".
std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Each test gets its own temporary folder, user key and clock, so tests share no book and can run
// in any order. The book's folder does not exist until a load or write_book makes it.
class ViewerBookTest : public ::testing::Test {
 protected:
  ViewerBookTest() {
    ::setenv("COMPUTERNAME", "masa-1", 1);
    // The key file lies in keys, apart from the book in data. Every load in a test goes through
    // this one protection object, so a password sealed by one load can be opened by the next.
    protection_ = identity::user_key_protection(dir_.path() / "keys" / "user.key");
  }

  std::filesystem::path book_path() const { return dir_.path() / "data" / "viewer-book.json"; }

  // The clock passed in reads now_ through this fixture, so a test can move time after loading and
  // the state sees it. A failed load is recorded as a test failure and gives a default state, so
  // tests that expect an error call load_viewer_book directly.
  ViewerState load() {
    auto state = load_viewer_book(book_path(), protection_, [this] { return now_; });
    EXPECT_TRUE(state.has_value()) << (state ? "" : state.error().display());
    return state ? std::move(*state) : ViewerState{};
  }

  // Replaces the whole file. The temporary stream closes at the end of its statement, so the bytes
  // are in the file before the test loads it.
  void write_book(std::string_view text) {
    std::filesystem::create_directories(book_path().parent_path());
    std::ofstream(book_path(), std::ios::binary) << text;
  }

  ty::testing::TempDir dir_;
  std::shared_ptr<const identity::DataProtection> protection_;
  // Milliseconds. Time stands still unless a test changes this value, which lets tests compare
  // recorded times exactly.
  std::uint64_t now_ = 1'700'000'000'000;
};

// The form is compared byte for byte: two-space indents, an empty list on one line and no newline
// at the end. The device name is the one the fixture puts in COMPUTERNAME.
constexpr std::string_view kNewBook =
    "{\n"
    "  \"version\": 1,\n"
    "  \"username\": \"\",\n"
    "  \"deviceName\": \"masa-1\",\n"
    "  \"password\": \"\",\n"
    "  \"passwordProtectedHex\": \"\",\n"
    "  \"entries\": []\n"
    "}";

TEST_F(ViewerBookTest, NoFileWritesANewBookInItsExactForm) {
  ViewerState state = load();
  // Loading is enough to create the folder and the file; no save is called here.
  EXPECT_EQ(read_text(book_path()), kNewBook);
  const ViewerStateView view = build_viewer_view(state, ViewStatus::Idle);
  // Comparing text and not parsed values also fixes the order of the members. The password itself
  // has no place in the view, which carries just hasPassword.
  EXPECT_EQ(to_json_text(view),
            R"({"username":"","deviceName":"masa-1","hasPassword":false,"status":"idle",)"
            R"("recent":[],"favorites":[],"signalingReady":true,"remoteDesktopReady":false,)"
            R"("sessionId":null,"sessionExpiresUnixMs":0,"channelEncrypted":false,)"
            R"("screenSharing":false,"mouseEnabled":false,"keyboardEnabled":false,)"
            R"("filesEnabled":false,"clipboardEnabled":false,"chatEnabled":false,)"
            R"("adminEnabled":false,"captureResolution":"automatic","captureFps":"automatic",)"
            R"("captureMonitor":"primary"})");
}

// The writer works on a book in memory, so no fixture or file is needed. Quotes and backslashes
// must be escaped, while letters outside ASCII stay as they are.
TEST(ViewerBookText, EntriesAreWrittenOneMemberPerLine) {
  ViewerBook book;
  book.username = "Ayşe \"op\"";
  book.device_name = "masa\\2";
  // The writer takes the protected form as a separate argument. This plain value must not show up
  // in the text, where "password" stays an empty string.
  book.password = "never written";
  book.entries.push_back({"123456789", true, 1700000000000, LastStatus::Online, std::nullopt});
  // The largest 128-bit value, 2^128 - 1, has 39 digits. It must be written and read back as a
  // whole number, since going through a double would lose its low digits.
  book.entries.push_back({"987654321", false, core::u128::max(), LastStatus::RequestPending,
                          std::string("0f1e2d3c-0000-4000-8000-00000000abcd")});
  EXPECT_EQ(write_viewer_book_text(book, "54594450"),
            "{\n"
            "  \"version\": 1,\n"
            "  \"username\": \"Ayşe \\\"op\\\"\",\n"
            "  \"deviceName\": \"masa\\\\2\",\n"
            "  \"password\": \"\",\n"
            "  \"passwordProtectedHex\": \"54594450\",\n"
            "  \"entries\": [\n"
            "    {\n"
            "      \"displayId\": \"123456789\",\n"
            "      \"favorite\": true,\n"
            "      \"lastAttemptUnixMs\": 1700000000000,\n"
            "      \"lastStatus\": \"online\",\n"
            "      \"activeRequestId\": null\n"
            "    },\n"
            "    {\n"
            "      \"displayId\": \"987654321\",\n"
            "      \"favorite\": false,\n"
            "      \"lastAttemptUnixMs\": 340282366920938463463374607431768211455,\n"
            "      \"lastStatus\": \"requestPending\",\n"
            "      \"activeRequestId\": \"0f1e2d3c-0000-4000-8000-00000000abcd\"\n"
            "    }\n"
            "  ]\n"
            "}");
  // And it reads back as written.
  auto read = read_viewer_book_text(write_viewer_book_text(book, "54594450"));
  ASSERT_TRUE(read.has_value()) << static_cast<int>(read.error());
  // The text holds no plain password, so the copy read back has an empty one. The original is
  // cleared to match before the two are compared.
  book.password.clear();
  EXPECT_EQ(read->book, book);
  EXPECT_EQ(read->password_protected_hex, "54594450");
}

TEST_F(ViewerBookTest, DamagedBooksAreBackedUpAndReplaced) {
  // A valid entry, used in the row with the null password so that the password is the single fault
  // there. It has no activeRequestId, which the reader accepts.
  const std::string entry =
      R"({"displayId":"123456789","favorite":false,"lastAttemptUnixMs":5,"lastStatus":"online"})";
  const std::string head = R"("version":1,"username":"u","deviceName":"d",)";
  struct Damaged {
    std::string name;
    std::string text;
    std::optional<BookTextError> error;  // the reader's; none when only the version is wrong
  };
  using enum BookTextError;
  // Each row has one fault. A version of 1.0 is refused although it equals 1, and a status must
  // match in case. A repeated key counts as text that is not JSON, at the root and inside an entry
  // alike.
  const std::vector<Damaged> damaged = {
      {"not JSON", "{\"version\": 1,", NotJson},
      {"future version", R"({"version":2,"username":"u","deviceName":"d","entries":[]})", {}},
      {"duplicated key",
       R"({"version":1,"username":"u","username":"v","deviceName":"d","entries":[]})", NotJson},
      {"duplicated key in an entry",
       "{" + head +
           R"("entries":[{"displayId":"123456789","favorite":false,"favorite":true,)"
           R"("lastAttemptUnixMs":5,"lastStatus":"online"}]})",
       NotJson},
      {"no entries", R"({"version":1,"username":"u","deviceName":"d"})", BadMember},
      {"version as a float", R"({"version":1.0,"username":"u","deviceName":"d","entries":[]})",
       BadMember},
      {"negative time",
       "{" + head +
           R"("entries":[{"displayId":"123456789","favorite":false,)"
           R"("lastAttemptUnixMs":-1,"lastStatus":"online"}]})",
       BadEntry},
      {"status in other case",
       "{" + head +
           R"("entries":[{"displayId":"123456789","favorite":false,)"
           R"("lastAttemptUnixMs":1,"lastStatus":"Online"}]})",
       BadEntry},
      {"password null", "{" + head + R"("password":null,"entries":[)" + entry + "]}", BadMember},
      {"root a list", "[]", NotAnObject},
  };
  // Each text is tried twice: first with the reader alone, for its exact error, then as a file
  // through load(), for the backup and the new book.
  for (const auto& [name, text, error] : damaged) {
    SCOPED_TRACE(name);
    auto read = read_viewer_book_text(text);
    if (error) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), *error);
    } else {
      // The reader accepts version 2. It is the load that turns such a book away, so the version
      // check belongs to the loading step and not to the parsing.
      EXPECT_TRUE(read.has_value());
    }
    // Takes away the backup of the row before. Otherwise a load that made no backup could be
    // hidden by an old file.
    std::filesystem::remove(book_backup_path(book_path()));
    write_book(text);
    ty::testing::LogCapture log;
    ViewerState state = load();
    EXPECT_TRUE(state.book.entries.empty());
    // The damaged texts that name a user say "u", so an empty name shows that nothing was carried
    // over from a book that was partly readable.
    EXPECT_EQ(state.book.username, "");
    EXPECT_EQ(read_text(book_path()), kNewBook);
    // The path is spelled out here, not taken from book_backup_path, so the backup's file name is
    // pinned as well. None of these texts holds a plain password, so the copy equals the original
    // byte for byte.
    EXPECT_EQ(read_text(dir_.path() / "data" / "viewer-book.json.bak"), text);
    // One damaged book gives one log message, not one for each step that notices the damage.
    EXPECT_EQ(count(log.all(), "viewer book bozuktu"), 1u);
  }
}

TEST_F(ViewerBookTest, TheBackupOfADamagedBookKeepsNoPlainPassword) {
  // The first password contains escaped quotes: blanking that stopped at the first quote would
  // leave part of it behind. The second text is not JSON at all, so the value has to be found in
  // the raw text, with the spaces around the colon kept, and removed up to the end of the file.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"version":2,"username":"u","deviceName":"d","password":"gizli \"parola\"","entries":[]})",
       R"({"version":2,"username":"u","deviceName":"d","password":"","entries":[]})"},
      {"{\"version\":1,\"password\" :  \"gizli",  // cut short inside the value
       "{\"version\":1,\"password\" :  \""},
  };
  for (const auto& [text, backup] : cases) {
    write_book(text);
    load();
    // The backup equals the input except for the password's value, so the rest can still be
    // inspected or recovered by hand.
    EXPECT_EQ(read_text(book_backup_path(book_path())), backup);
  }
}

TEST_F(ViewerBookTest, KnownGoodBooksLoadAndComeBackInTheCurrentForm) {
  // Unknown keys at both levels, no password keys, an entry without a
  // request key and one with null.
  write_book(R"({"extra":{"a":[1]},"version":1,"username":"op","deviceName":"d","entries":[
    {"displayId":"123456789","favorite":true,"lastAttemptUnixMs":7,"lastStatus":"saved","x":1},
    {"displayId":"987654321","favorite":false,"lastAttemptUnixMs":8,"lastStatus":"offline","activeRequestId":null}]})");
  ViewerState state = load();
  ASSERT_EQ(state.book.entries.size(), 2u);
  // A book without either password key is valid and simply has no password.
  EXPECT_TRUE(state.book.password.empty());
  // The load has already written the book again in the current form, so unknown keys are gone from
  // the file after one load.
  const std::string saved = read_text(book_path());
  EXPECT_EQ(saved.find("extra"), std::string::npos);
  EXPECT_EQ(saved.find("\"x\""), std::string::npos);
  // Rewriting a good book is not a repair, so no backup is made.
  EXPECT_FALSE(std::filesystem::exists(book_backup_path(book_path())));
}

// A plain password in an older file is taken into memory, and the same load replaces it on disk
// with the protected form.
TEST_F(ViewerBookTest, PasswordIsKeptOnlyInProtectedForm) {
  write_book(
      R"({"version":1,"username":"op","deviceName":"d","password":"parola-1","entries":[]})");
  ViewerState state = load();
  EXPECT_EQ(state.book.password, "parola-1");
  std::string saved = read_text(book_path());
  EXPECT_EQ(saved.find("parola-1"), std::string::npos);
  EXPECT_NE(saved.find("\"password\": \"\","), std::string::npos);
  // The saved text goes back through the reader to get at the protected hex, which is then decoded
  // and opened by hand. This proves that the hex holds the password and is not just some non-empty
  // text.
  auto read = read_viewer_book_text(saved);
  ASSERT_TRUE(read.has_value());
  ASSERT_FALSE(read->password_protected_hex.empty());
  auto blob = core::decode_hex(read->password_protected_hex);
  ASSERT_TRUE(blob.has_value());
  // Opening needs the fixture's own protection object and the purpose that the book uses.
  auto plain = protection_->unprotect(*blob, kBookPasswordPurpose);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(std::string(plain->bytes().begin(), plain->bytes().end()), "parola-1");

  // Loaded again: the protected form wins over a plain one written beside it.
  read->book.password = "plain";
  write_book(write_viewer_book_text(read->book, read->password_protected_hex));
  EXPECT_EQ(load().book.password, "parola-1");

  // A protected form that cannot be opened gives no password; the book stays.
  read->book.entries.push_back({"123456789", true, 0, LastStatus::Saved, std::nullopt});
  // "00ff" is well-formed hex of two bytes, so what fails is the opening of the blob and not the
  // decoding.
  write_book(write_viewer_book_text(read->book, "00ff"));
  ViewerState damaged = load();
  EXPECT_TRUE(damaged.book.password.empty());
  // The entry added above survives, which tells this case apart from a damaged book, where the
  // entries are dropped.
  EXPECT_EQ(damaged.book.entries.size(), 1u);
  EXPECT_FALSE(build_viewer_view(damaged, ViewStatus::Idle).has_password);
  // The load also clears the unusable hex in the file. After that the password cannot come back
  // from the book and has to be entered again.
  EXPECT_NE(read_text(book_path()).find("\"passwordProtectedHex\": \"\""), std::string::npos);
}

TEST_F(ViewerBookTest, OnlyAMissingBookIsANewBook) {
  // The book's place is a folder: it exists but cannot be read.
  std::filesystem::create_directories(book_path());
  // Called directly because the fixture's load() expects success. An unreadable book must end in
  // an error: treating it as missing would put a new book in its place.
  auto state = load_viewer_book(book_path(), protection_);
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error().kind, ViewerError::Kind::Io);
  EXPECT_TRUE(std::filesystem::is_directory(book_path()));
  // No backup either, since this path is for books whose text was read and found damaged.
  EXPECT_FALSE(std::filesystem::exists(book_backup_path(book_path())));

  // Its folder is a file: not "missing", but unreachable.
  const auto blocked = dir_.write("plain-file", "x") / "viewer-book.json";
  auto under_file = load_viewer_book(blocked, protection_);
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error().kind, ViewerError::Kind::Io);
  // The file that blocks the way must not be replaced by a folder to make room for the book.
  EXPECT_EQ(read_text(dir_.path() / "plain-file"), "x");

  // Bytes that are no UTF-8: an error, the file left as it is.
  std::filesystem::remove(book_path());
  // The byte 0xFF cannot occur in UTF-8. The text also lacks its entries, which alone would count
  // as damage, so the byte check has to come first for the file to stay untouched.
  write_book("{\"version\":1,\"username\":\"\xff\"}");
  auto not_text = load_viewer_book(book_path(), protection_);
  ASSERT_FALSE(not_text.has_value());
  EXPECT_EQ(not_text.error().user_text(), "İşlem şu an tamamlanamadı.");
  EXPECT_EQ(read_text(book_path()), "{\"version\":1,\"username\":\"\xff\"}");
}

// The new text goes to another file that is then renamed over the book, so a reader finds either
// the old book or the new one. The hook runs between these two steps.
TEST_F(ViewerBookTest, ACrashBetweenWriteAndRenameLeavesTheOldBook) {
  ViewerState state = load();
  ASSERT_TRUE(set_operator_profile(state, "eski", "masa", std::nullopt).has_value());
  const std::string old_book = read_text(book_path());
  // Changed in memory only. The old name is still the one in the file when the write below starts.
  state.book.username = "yeni";
  const std::string new_text = write_viewer_book_text(state.book, "");
  // The death test runs the write in a child process. _exit ends that child without running
  // destructors, so its copy of the fixture does not delete the temporary folder that the parent
  // goes on using. Code 7 shows that the hook was reached.
  EXPECT_EXIT((void)write_book_file(book_path(), new_text, [] { ::_exit(7); }),
              ::testing::ExitedWithCode(7), "");
  EXPECT_EQ(read_text(book_path()), old_book);
  EXPECT_EQ(load().book.username, "eski");
}

TEST_F(ViewerBookTest, TrimKeepsFavouritesFirstThenTheLatestOthers) {
  ViewerState state = load();
  // 35 entries load as they are: loading never trims.
  for (int i = 0; i < 35; ++i) {
    // True for i = 0, 7, 14, 21 and 28. The times rise with i, so a higher ID means a later entry.
    const bool favorite = i % 7 == 0;  // five favourites
    state.book.entries.push_back({std::to_string(100000000 + i), favorite,
                                  static_cast<std::uint64_t>(1000 + i), LastStatus::Offline,
                                  std::nullopt});
  }
  // Saving does not trim either: the 35 entries are all there after the save and the load.
  // Trimming belongs to the operations that change entries.
  ASSERT_TRUE(save_viewer_book(state).has_value());
  state = load();
  ASSERT_EQ(state.book.entries.size(), 35u);

  now_ = 500;                                                          // older than every entry
  // The new entry makes 36, of which 30 may stay. The six favourites leave 24 places for the 30
  // others, so the six oldest of those, 100000001 to 100000006, go.
  ASSERT_TRUE(toggle_favorite_entry(state, "200000000").has_value());  // a sixth favourite, time 0
  const auto& entries = state.book.entries;
  ASSERT_EQ(entries.size(), 30u);
  std::vector<std::string> ids;
  for (const auto& entry : entries) ids.push_back(entry.display_id);
  // Favourites by time (latest first), the new one (time 0) last of them.
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 6),
            (std::vector<std::string>{"100000028", "100000021", "100000014", "100000007",
                                      "100000000", "200000000"}));
  // Then the 24 latest others.
  EXPECT_EQ(ids[6], "100000034");
  // From 100000034 down to 100000008 there are 27 IDs. Three of them (28, 21 and 14) are
  // favourites, which leaves exactly the 24 others, with 8 as the oldest kept.
  EXPECT_EQ(ids[29], "100000008");
  EXPECT_EQ(load().book.entries.size(), 30u);
}

// Favourites come first in the trim and can fill the whole book. The lookup is added as entry 31,
// is no favourite, and falls off in the same operation.
TEST_F(ViewerBookTest, ABookOfThirtyFavouritesDropsANewLookupAtOnce) {
  ViewerState state = load();
  for (int i = 0; i < 30; ++i) {
    state.book.entries.push_back(
        {std::to_string(300000000 + i), true, 10, LastStatus::Saved, std::nullopt});
  }
  auto view = record_lookup(state, "123 456 789", LookupOutcome::Offline);
  ASSERT_TRUE(view.has_value());
  // The view still reports how the lookup went, although its entry is not in the book.
  EXPECT_EQ(view->status, ViewStatus::Offline);
  EXPECT_EQ(state.book.entries.size(), 30u);
  for (const auto& entry : state.book.entries) EXPECT_TRUE(entry.favorite);
}

TEST_F(ViewerBookTest, TypedIdsAddressTheSameEntry) {
  ViewerState state = load();
  ASSERT_TRUE(record_lookup(state, "123456789", LookupOutcome::Online).has_value());
  // Spaces and hyphens are dropped before the ID is compared, so none of these spellings makes a
  // second entry.
  for (std::string typed : {"123 456 789", "123-456-789", " 1 2 3 4 5 6 7 8 9 "}) {
    ASSERT_TRUE(record_lookup(state, typed, LookupOutcome::Offline).has_value()) << typed;
  }
  ASSERT_EQ(state.book.entries.size(), 1u);
  const std::string before = read_text(book_path());
  // A valid ID has nine digits and does not start with zero. These are a leading zero, one digit
  // too few, one too many, nothing, and letters.
  for (std::string typed : {"012345678", "12345678", "1234567890", "", "abc"}) {
    SCOPED_TRACE(typed);
    // The four operations run before the first result is checked. The comparison of the file after
    // the loops then shows that none of them saved anything.
    for (auto result : {record_lookup(state, typed, LookupOutcome::Online),
                        record_request(state, typed, "r", "c"), toggle_favorite_entry(state, typed),
                        remove_book_entry(state, typed)}) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().user_text(), "Bağlantı kodu geçersiz.");
    }
  }
  EXPECT_EQ(state.book.entries.size(), 1u);
  EXPECT_EQ(read_text(book_path()), before);
}

TEST_F(ViewerBookTest, FavouritesAndRemoval) {
  ViewerState state = load();
  // Marking an unknown ID creates its entry. No attempt was made, so its time is 0, and an entry
  // with time 0 is left out of the recent list.
  auto view = toggle_favorite_entry(state, "555444333");
  ASSERT_TRUE(view.has_value());
  ASSERT_EQ(view->favorites.size(), 1u);
  EXPECT_EQ(view->favorites[0].display_id, "555 444 333");
  EXPECT_TRUE(view->recent.empty());
  EXPECT_EQ(state.book.entries[0].last_attempt_unix_ms, 0u);
  // Un-marked: neither list shows it, the file keeps it.
  view = toggle_favorite_entry(state, "555444333");
  EXPECT_TRUE(view->favorites.empty() && view->recent.empty());
  EXPECT_NE(read_text(book_path()).find("555444333"), std::string::npos);

  // The spaced spelling from the view works as input, so the interface can send back the ID it was
  // given.
  ASSERT_TRUE(remove_book_entry(state, "555 444 333").has_value());
  const std::string before = read_text(book_path());
  auto missing = remove_book_entry(state, "555444333");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(map_viewer_error(missing.error()), "Kayıt bulunamadı.");
  // A removal that finds nothing must not rewrite the book.
  EXPECT_EQ(read_text(book_path()), before);
}

TEST_F(ViewerBookTest, ViewListsRecentByTimeAndFavouritesByFormattedId) {
  ViewerState state = load();
  // The stored order differs from both expected orders. Two entries share the time 50 so that a
  // tie is covered, and one favourite has time 0.
  state.book.entries = {
      {"900000001", true, 30, LastStatus::Online, std::nullopt},
      {"100000002", false, 50, LastStatus::Offline, std::nullopt},
      {"500000003", true, 0, LastStatus::Saved, std::nullopt},
      {"700000004", false, 50, LastStatus::NotFound, std::nullopt},
  };
  const ViewerStateView view = build_viewer_view(state, ViewStatus::Idle);
  std::vector<std::string> recent;
  for (const auto& device : view.recent) recent.push_back(device.display_id);
  // Latest first: 50, 50, 30. The entry with time 0 is missing, and 900000001 shows that a
  // favourite with an attempt appears in both lists.
  EXPECT_EQ(recent, (std::vector<std::string>{"100 000 002", "700 000 004", "900 000 001"}));
  std::vector<std::string> favorites;
  for (const auto& device : view.favorites) favorites.push_back(device.display_id);
  // Times play no part here: 500 000 003 comes first although it has time 0 and the other has 30.
  EXPECT_EQ(favorites, (std::vector<std::string>{"500 000 003", "900 000 001"}));

  // Session fields need a recorded session; enabled flags need the channel too.
  state.granted.mouse = true;
  state.channel_encrypted = true;
  state.remote_desktop_ready = true;
  // The grant, the encrypted channel and the ready flag are all set, yet the view hides them as
  // long as no session ID is recorded.
  EXPECT_FALSE(build_viewer_view(state, ViewStatus::Idle).mouse_enabled);
  EXPECT_FALSE(build_viewer_view(state, ViewStatus::Idle).remote_desktop_ready);
  state.session_id = "s";
  state.session_expires_unix_ms = 99;
  const ViewerStateView open = build_viewer_view(state, ViewStatus::SessionOpen);
  EXPECT_TRUE(open.mouse_enabled && open.screen_sharing && open.channel_encrypted);
  // An open session and an encrypted channel do not enable what was not granted.
  EXPECT_FALSE(open.keyboard_enabled);
  EXPECT_EQ(open.session_expires_unix_ms, 99u);
}

TEST_F(ViewerBookTest, ProfileRules) {
  ViewerState state = load();
  ASSERT_TRUE(set_operator_profile(state, "  ayşe  ", "   ", std::string("p1")).has_value());
  EXPECT_EQ(state.book.username, "ayşe");
  // A blank device name falls back to the machine's name from COMPUTERNAME.
  EXPECT_EQ(state.book.device_name, "masa-1");
  EXPECT_EQ(state.book.password, "p1");
  struct Case {
    std::optional<std::string> given;
    std::string stored;
  };
  // The rows run in order on one state, so each starts from the password the row before left. " -
  // " is kept with its spaces, which shows that passwords are not trimmed. The last row has just
  // control characters: they are removed, and the empty remainder replaces the 128 characters
  // stored before it.
  const std::vector<Case> cases = {
      {std::nullopt, "p1"},     // absent keeps
      {std::string(""), "p1"},  // empty keeps
      {std::string(" - "), " - "},
      {std::string("-"), ""},  // a lone hyphen clears
      {std::string(200, 'x'), std::string(128, 'x')},
      {std::string("\x01\x02"), ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(set_operator_profile(state, "u", "d", c.given).has_value());
    EXPECT_EQ(state.book.password, c.stored);
  }
  ASSERT_TRUE(set_operator_profile(state, std::string(70, 'a'), "d", std::nullopt).has_value());
  EXPECT_EQ(state.book.username, std::string(64, 'a'));
  // 64 characters reach one past the 63 letters, to a space. The cut must not leave that space at
  // the end, so the result has 63.
  EXPECT_EQ(clean_text(std::string(63, 'a') + "  b"), std::string(63, 'a'));
}

TEST_F(ViewerBookTest, PolledStatusesMoveTheOpenRequest) {
  struct Case {
    std::string polled;
    std::optional<LastStatus> becomes;  // nothing: no change, nothing saved
    bool request_stays;
  };
  const std::vector<Case> cases = {
      {"pending", std::nullopt, true},  // already pending
      {"PENDING", std::nullopt, true},
      {"other", std::nullopt, true},
      {"accepted", LastStatus::RequestAccepted, false},
      {"rejected", LastStatus::RequestRejected, false},
      {"expired", LastStatus::RequestExpired, false},
      {"missing", LastStatus::RequestExpired, false},
      {"disconnected", LastStatus::RequestClosed, false},
      {"session", LastStatus::SessionOpen, false},
  };
  // The rows share one book file and one entry. Recording the request again sets that entry back
  // to pending, whatever the row before made of it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.polled);
    ViewerState state = load();
    ASSERT_TRUE(record_request(state, "123456789", "req-1", "claim").has_value());
    const std::string before = read_text(book_path());
    // Moves the clock so that the time of a change differs from the time of the request.
    now_ += 10;
    auto result = update_request_status(state, "req-1", c.polled);
    ASSERT_TRUE(result.has_value());
    // The result has two layers: the outer one tells of failure, the inner one is empty when the
    // poll changed nothing.
    EXPECT_EQ(result->has_value(), c.becomes.has_value());
    if (c.becomes) {
      EXPECT_EQ((*result)->status, view_status_of(*c.becomes));
      EXPECT_EQ(state.book.entries[0].last_status, *c.becomes);
      EXPECT_EQ(state.book.entries[0].last_attempt_unix_ms, now_);
    } else {
      EXPECT_EQ(read_text(book_path()), before);
    }
    EXPECT_EQ(state.book.entries[0].active_request_id.has_value(), c.request_stays);
    // The claim secret goes together with the request it belongs to.
    EXPECT_EQ(state.claim_secret.has_value(), c.request_stays);
    // A request that no entry holds changes nothing.
    EXPECT_FALSE(update_request_status(state, "req-other", "rejected")->has_value());
  }
}

TEST_F(ViewerBookTest, PolledStatusesWhileASessionIsRecorded) {
  ViewerState state = load();
  ASSERT_TRUE(record_request(state, "111111111", "req-a", "c").has_value());
  // Redeeming the first request records the session. The second request is then made while this
  // session is still open.
  ASSERT_TRUE(
      record_redeemed_session(state, "req-a", "sess-1", 42, {true, true, true}).has_value());
  state.channel_encrypted = true;
  ASSERT_TRUE(record_request(state, "222222222", "req-b", "c").has_value());
  // Without a session, "accepted" moves the entry. With one recorded it is ignored, so a late poll
  // does not take the view away from the open session.
  EXPECT_FALSE(update_request_status(state, "req-b", "accepted")->has_value());
  EXPECT_FALSE(update_request_status(state, "req-b", "pending")->has_value());
  auto session = update_request_status(state, "req-b", "session");
  ASSERT_TRUE(session && *session);
  EXPECT_EQ(state.session_id, "sess-1");  // "session" leaves the recorded session

  ASSERT_TRUE(record_request(state, "333333333", "req-c", "c").has_value());
  auto rejected = update_request_status(state, "req-c", "rejected");
  ASSERT_TRUE(rejected && *rejected);
  // A rejected request ends the recorded session too, even though that session came from another
  // request. The grants and the channel state go with it.
  EXPECT_FALSE(state.session_id.has_value());
  EXPECT_EQ((*rejected)->session_id, std::nullopt);
  EXPECT_FALSE((*rejected)->mouse_enabled || (*rejected)->channel_encrypted);
}

TEST_F(ViewerBookTest, RequestsAndSessionsMoveEntries) {
  ViewerState state = load();
  ASSERT_TRUE(record_request(state, "111111111", "req-a", "claim-a").has_value());
  // The book holds one open request at a time. The newer one takes over, while the older entry
  // keeps its pending status but loses its request ID.
  ASSERT_TRUE(record_request(state, "222222222", "req-b", "claim-b").has_value());
  EXPECT_EQ(open_request_id(state.book), "req-b");
  EXPECT_EQ(state.claim_secret, "claim-b");
  // The entry's position is not assumed, since the operations reorder the list. The pointer is
  // valid only until the next operation changes the entries.
  const DeviceEntry* a = &state.book.entries[0];
  if (a->display_id != "111111111") a = &state.book.entries[1];
  EXPECT_EQ(a->last_status, LastStatus::RequestPending);
  EXPECT_FALSE(a->active_request_id.has_value());

  ty::testing::LogCapture log;
  auto view = record_redeemed_session(state, "req-b", "4f1c2b0e-aaaa-4bbb-8ccc-0123456789ab", 77,
                                      {true, true, false, true});
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->status, ViewStatus::SessionOpen);
  // Redeeming uses up both the request and its claim.
  EXPECT_FALSE(state.claim_secret.has_value());
  EXPECT_FALSE(open_request_id(state.book).has_value());
  // The session ID is logged only as a fingerprint.
  EXPECT_NE(log.all().find("secure session redeemed"), std::string::npos);
  // Searching for the start of the ID catches a shortened ID in the log as well as the full one.
  EXPECT_EQ(log.all().find("4f1c2b0e-aaaa"), std::string::npos);

  now_ += 5;
  auto ended = end_viewer_session(state);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->status, ViewStatus::RequestClosed);
  // Ending the session closes the entry it was opened from, 222222222, and stamps it with the
  // current time.
  for (const auto& entry : state.book.entries) {
    if (entry.display_id == "222222222") {
      EXPECT_EQ(entry.last_status, LastStatus::RequestClosed);
      EXPECT_EQ(entry.last_attempt_unix_ms, now_);
    }
  }
  // After a restart an open request is still there, its claim is not.
  ASSERT_TRUE(record_request(state, "111111111", "req-c", "claim-c").has_value());
  ViewerState restarted = load();
  EXPECT_EQ(open_request_id(restarted.book), "req-c");
  // The claim secret lives in memory alone. The request ID is in the file and survives a restart.
  EXPECT_FALSE(restarted.claim_secret.has_value());
  EXPECT_EQ(read_text(book_path()).find("claim-c"), std::string::npos);
}

TEST_F(ViewerBookTest, AFailedSaveKeepsTheChangeInMemoryAndSkipsTheLog) {
  ViewerState state = load();
  // Points the loaded state at a path below a plain file, so that the next save must fail while
  // the state itself is sound.
  state.book_path = dir_.write("blocker", "x") / "viewer-book.json";
  ty::testing::LogCapture log;
  auto view = record_lookup(state, "123456789", LookupOutcome::Online);
  ASSERT_FALSE(view.has_value());
  EXPECT_EQ(view.error().kind, ViewerError::Kind::Io);
  // The success message is written after the save, so a failed save leaves no trace of a recorded
  // lookup.
  EXPECT_EQ(log.all().find("device lookup recorded"), std::string::npos);
  EXPECT_EQ(build_viewer_view(state, ViewStatus::Idle).recent.size(), 1u);
  // Mapping does two things: it gives the user a fixed sentence and writes the error's details to
  // the security log.
  const std::string mapped = map_viewer_error(view.error());
  EXPECT_EQ(mapped, "İşlem şu an tamamlanamadı.");
  EXPECT_NE(log.security().find("viewer error mapped for IPC"), std::string::npos);
  EXPECT_NE(log.security().find("Io {"), std::string::npos);
}

}  // namespace
}  // namespace ty::desktop::app
