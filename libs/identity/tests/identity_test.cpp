/*
 * Tests the device identity file from creation through loading, upgrade and refusal, and then
 * signing, error texts and key decoding. The file cases share a fixture that gives each test its
 * own folder and user key. Most of them write a file, call load_or_create_identity, and check the
 * result together with the bytes on disk afterwards. That second check matters, because a failed
 * load must leave the user's existing file as it was.
 */
#include "ty/identity/identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "ty/identity/data_protection.hpp"
#include "ty/protocol/display_id.hpp"
#include "ty/testing/log_capture.hpp"
#include "ty/testing/temp_dir.hpp"

namespace ty::identity {
namespace {

using ty::testing::LogCapture;
using ty::testing::read_file;
using ty::testing::TempDir;
using ty::testing::write_file;

// Gives a fixed, repeatable seed, so a case can derive the same key pair again and compare it.
ty::crypto::Key32 seed_of(std::uint8_t fill) {
  ty::crypto::Key32 seed{};
  seed.fill(fill);
  return seed;
}

// Keeps the identity under data and the user key under keys, so a test can count the files in data
// without meeting the key. The data folder is not created here; tests that write a file directly
// must make it first.
class IdentityFile : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return dir_.path() / "data" / "device-identity.json"; }
  const DataProtection& protection() const { return *protection_; }

  // A valid version-2 file for the seed, as a JSON object the cases then alter.
  nlohmann::ordered_json v2_record(const ty::crypto::Key32& seed) const {
    const ty::crypto::SigningKey key = signing_key_from_seed(seed);
    nlohmann::ordered_json record;
    record["version"] = 2;
    // Derived from the same key as the public key and the sealed seed, so the unaltered record is
    // consistent and each case breaks just what it changes.
    record["display_id"] = ty::protocol::derive_display_id(key.verifying_key());
    record["public_key_hex"] = core::encode_hex(key.verifying_key());
    record["secret_key_hex"] = "";
    record["secret_protected_hex"] = *protect_secret(seed, protection());
    record["created_unix_ms"] = 1700000000000ULL;
    return record;
  }

  void write_record(const nlohmann::ordered_json& record) const {
    std::filesystem::create_directories(path().parent_path());
    write_file(path(), record.dump(2));
  }

  // Must stay declared before protection_: members are initialised in this order, and the
  // initialiser of protection_ uses dir_.
  TempDir dir_;
  std::unique_ptr<DataProtection> protection_ =
      user_key_protection(dir_.path() / "keys" / "user.key");
};

// Creates an identity in an empty folder, checks the file's form and mode, then loads it again and
// expects the same identity from an unchanged file.
TEST_F(IdentityFile, MissingFileCreatesProtectedVersionTwoThatLoadsUnchanged) {
  auto created = load_or_create_identity(path(), protection());
  ASSERT_TRUE(created.has_value()) << created.error().display();
  EXPECT_EQ(created->source, IdentitySource::Created);
  EXPECT_EQ(created->display_id, ty::protocol::derive_display_id(created->verifying_key()));

  const std::string first_bytes = read_file(path());
  const auto record = nlohmann::json::parse(first_bytes);
  EXPECT_EQ(record["version"], 2);
  EXPECT_EQ(record["secret_key_hex"], "");
  EXPECT_FALSE(record["secret_protected_hex"].get<std::string>().empty());
  EXPECT_EQ(first_bytes.front(), '{');
  // The 17 characters run from the brace to the comma after the 2. They pin the two-space indent
  // and version as the first member, which parsing the JSON would not show.
  EXPECT_EQ(first_bytes.substr(0, 17), "{\n  \"version\": 2,");
  EXPECT_EQ(first_bytes.back(), '}');
  struct stat info {};
  ASSERT_EQ(::stat(path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Only the final file is left behind: the temporary one was renamed into place.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path().parent_path()),
                          std::filesystem::directory_iterator()),
            1);

  auto loaded = load_or_create_identity(path(), protection());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_EQ(loaded->source, IdentitySource::Loaded);
  EXPECT_EQ(loaded->display_id, created->display_id);
  EXPECT_EQ(loaded->verifying_key(), created->verifying_key());
  EXPECT_EQ(loaded->created_unix_ms, created->created_unix_ms);
  // Loading a version-2 file must not rewrite it.
  EXPECT_EQ(read_file(path()), first_bytes);
}

// Loads a version-1 file with its seed in plain hex and expects it to be rewritten as version 2
// with the same key, display id and creation time.
TEST_F(IdentityFile, VersionOneIsUpgradedToProtectedStorage) {
  const ty::crypto::Key32 seed = seed_of(7);
  const ty::crypto::SigningKey key = signing_key_from_seed(seed);
  // Upper-case digits on input, while the check further down expects the rewritten file to hold
  // the lower-case form.
  std::string public_upper = core::encode_hex(key.verifying_key());
  for (char& c : public_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A time past 64 bits survives the round trip.
  const std::string created = "36893488147419103232";
  std::filesystem::create_directories(path().parent_path());
  write_file(path(), "{\"version\":1,\"display_id\":\"123456789\",\"public_key_hex\":\"" +
                         public_upper + "\",\"secret_key_hex\":\"" + core::encode_hex(seed) +
                         "\",\"created_unix_ms\":" + created + "}");

  LogCapture logs;
  auto loaded = load_or_create_identity(path(), protection());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_EQ(loaded->source, IdentitySource::Loaded);
  EXPECT_EQ(loaded->display_id, "123456789");

  const std::string text = read_file(path());
  // Searched in the raw text because the number is 2 to the power of 65. The JSON parser would
  // read it as a floating-point value and could hide a lost digit.
  EXPECT_NE(text.find("\"created_unix_ms\": " + created), std::string::npos);
  const auto record = nlohmann::json::parse(text);
  EXPECT_EQ(record["version"], 2);
  EXPECT_EQ(record["display_id"], "123456789");
  EXPECT_EQ(record["public_key_hex"], core::encode_hex(key.verifying_key()));
  EXPECT_EQ(record["secret_key_hex"], "");
  // Looks for the seed through the whole file, so it may not survive under another member name
  // either.
  EXPECT_EQ(text.find(core::encode_hex(seed)), std::string::npos);

  const std::string security = logs.security();
  // Both events must be logged, and the load must come before the upgrade.
  const auto loaded_at = security.find("device identity loaded");
  const auto upgraded_at = security.find("device identity upgraded to protected storage");
  ASSERT_NE(loaded_at, std::string::npos);
  ASSERT_NE(upgraded_at, std::string::npos);
  EXPECT_LT(loaded_at, upgraded_at);
  EXPECT_NE(security.find("123 456 789"), std::string::npos);

  // Loads the upgraded file once more, which shows that the sealed seed opens to the original key.
  auto again = load_or_create_identity(path(), protection());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->verifying_key(), key.verifying_key());
}

// One way to alter a valid record and the outcome expected from loading it. The error is compared
// as a prefix of the displayed text.
struct FileCase {
  const char* name;
  // Receives the fixture's protection too, so a case can seal a value of its own that still opens.
  std::function<void(nlohmann::ordered_json&, const DataProtection&)> alter;
  // Empty: the file loads.
  std::string error;
};

// Runs a table of altered version-2 files through the loader. Cases with an expected error must be
// refused with the file unchanged; the others must load with the display id that the file holds.
TEST_F(IdentityFile, TamperedAndUnusualFiles) {
  auto other_key = [](std::uint8_t fill) {
    return core::encode_hex(signing_key_from_seed(seed_of(fill)).verifying_key());
  };
  const std::vector<FileCase> cases = {
      {"version 3 is refused before the display id",
       [](auto& r, auto&) { r["version"] = 3, r["display_id"] = "0"; },
       "identity corrupt: desteklenmeyen sürüm 3"},
      {"display id starting with 0", [](auto& r, auto&) { r["display_id"] = "012345678"; },
       "identity corrupt: geçersiz display_id"},
      {"display id of 8 digits", [](auto& r, auto&) { r["display_id"] = "12345678"; },
       "identity corrupt: geçersiz display_id"},
      {"display id of 10 digits", [](auto& r, auto&) { r["display_id"] = "1234567890"; },
       "identity corrupt: geçersiz display_id"},
      {"display id in groups", [](auto& r, auto&) { r["display_id"] = "123 456 789"; },
       "identity corrupt: geçersiz display_id"},
      {"public key of another seed", [&](auto& r, auto&) { r["public_key_hex"] = other_key(9); },
       "identity corrupt: açık anahtar gizli anahtarla eşleşmiyor"},
      {"public key of 63 digits",
       [](auto& r, auto&) { r["public_key_hex"] = std::string(63, 'a'); },
       "identity corrupt: Odd number of digits"},
      {"public key of 62 digits",
       [](auto& r, auto&) { r["public_key_hex"] = std::string(62, 'a'); },
       "identity corrupt: anahtar 32 bayt değil"},
      {"protected seed that is not hex", [](auto& r, auto&) { r["secret_protected_hex"] = "zz"; },
       "identity corrupt: Invalid character 'z' at position 0"},
      {"protected seed from another user key",
       [](auto& r, auto&) {
         // This blob carries the id of a key from another folder, so unprotect stops at the key id
         // comparison and does not try to decrypt.
         TempDir other;
         r["secret_protected_hex"] =
             *protect_secret(seed_of(5), *user_key_protection(other.path() / "k"));
       },
       "identity corrupt: DPAPI açma: protected under another user key"},
      {"protected blob with a flipped byte",
       [](auto& r, auto&) {
         std::string hex = r["secret_protected_hex"];
         // Changes the last hex digit, which belongs to the tag: an ending of a0 becomes a1, and
         // af becomes a0. The text stays valid hex and the key id stays right, so only the
         // integrity check can fail.
         hex[hex.size() - 1] = hex.back() == '0' ? '1' : '0';
         r["secret_protected_hex"] = hex;
       },
       "identity corrupt: DPAPI açma: protected data failed its integrity check"},
      {"protected seed of 31 bytes",
       [](auto& r, const DataProtection& p) {
         // Sealed with the fixture's key and the purpose the loader opens it with, so decryption
         // succeeds and the length of 31 is the one thing wrong.
         const std::vector<std::uint8_t> short_seed(31, 1);
         r["secret_protected_hex"] = core::encode_hex(*p.protect(short_seed, "Tessary device key"));
       },
       "identity corrupt: korumalı anahtar 32 bayt değil"},
      {"negative creation time", [](auto& r, auto&) { r["created_unix_ms"] = -1; },
       "identity corrupt: invalid"},
      {"missing display id", [](auto& r, auto&) { r.erase("display_id"); },
       "identity corrupt: missing field"},
      {"stored display id differing from the key",
       [](auto& r, auto&) { r["display_id"] = "999999999"; }, ""},
      {"unknown members and no secret_key_hex",
       [](auto& r, auto&) {
         r.erase("secret_key_hex"), r["extra"] = {1, 2};
       },
       ""},
      {"public key with white space around it",
       [](auto& r, auto&) {
         // The template keyword is needed because r has a deduced type here, so the compiler
         // cannot know that get is a template.
         r["public_key_hex"] = "  " + r["public_key_hex"].template get<std::string>() + "\n";
       },
       ""},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh in each round, so the alterations of one case do not carry over into the next.
    auto record = v2_record(seed_of(3));
    c.alter(record, protection());
    write_record(record);
    const std::string before = read_file(path());
    auto loaded = load_or_create_identity(path(), protection());
    if (c.error.empty()) {
      ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
      // Compares with the altered record: a stored id that differs from the one derived from the
      // key is kept, not corrected.
      EXPECT_EQ(loaded->display_id, record["display_id"]);
      EXPECT_EQ(loaded->source, IdentitySource::Loaded);
    } else {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error().kind(), AuthErrorKind::IdentityCorrupt);
      // Compares just the leading part, so a case may name the start of a message, such as
      // "missing field", and leave the detail open.
      EXPECT_EQ(loaded.error().display().substr(0, c.error.size()), c.error)
          << loaded.error().display();
      // A damaged file is never replaced.
      EXPECT_EQ(read_file(path()), before);
    }
  }
}

// Feeds the loader text that is not exactly one JSON object, including a valid record followed by
// extra characters and one with a repeated member.
TEST_F(IdentityFile, TextThatIsNotOneJsonObjectIsCorrupt) {
  std::filesystem::create_directories(path().parent_path());
  const std::string valid = v2_record(seed_of(3)).dump();
  // Cuts off the closing brace and adds a second version member with the same value. The two
  // agree, so the refusal has to come from the repetition itself.
  const std::string duplicated = valid.substr(0, valid.size() - 1) + ",\"version\":2}";
  for (const std::string& text :
       {std::string("not json"), valid + " x", duplicated, std::string()}) {
    SCOPED_TRACE(text);
    write_file(path(), text);
    auto loaded = load_or_create_identity(path(), protection());
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind(), AuthErrorKind::IdentityCorrupt);
  }
  write_file(path(), duplicated);
  // Checks that the message names the repeated member. A general parse error would have satisfied
  // the loop above.
  EXPECT_NE(load_or_create_identity(path(), protection())
                .error()
                .text()
                .find("duplicate field `version`"),
            std::string::npos);
}

// Covers two errors other than a missing file. Treating them as absence would make a new identity
// and lose the device's existing one.
TEST_F(IdentityFile, OnlyAnAbsentFileLeadsToANewIdentity) {
  // Metadata that cannot be read for another reason (here: a file where a
  // folder should be) is reported and creates nothing.
  write_file(dir_.path() / "blocker", "x");
  const auto under_file = dir_.path() / "blocker" / "device-identity.json";
  auto result = load_or_create_identity(under_file, protection());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), AuthErrorKind::IdentityIo);
  EXPECT_EQ(result.error().path(), under_file.string());
  // Error 20 is ENOTDIR, which the system gives when a path runs through a regular file. It
  // differs from ENOENT, the error for a missing file.
  EXPECT_NE(result.error().display().find("Not a directory (os error 20)"), std::string::npos);
  EXPECT_EQ(read_file(dir_.path() / "blocker"), "x");

  // A folder in the place of the file cannot be read: IdentityIo with the file's path.
  std::filesystem::create_directories(path());
  // The path now names a directory, so it exists but has no content to read as a file.
  result = load_or_create_identity(path(), protection());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), AuthErrorKind::IdentityIo);
  EXPECT_EQ(result.error().path(), path().string());
}

TEST_F(IdentityFile, SaveReportsTheFolderItCouldNotCreate) {
  write_file(dir_.path() / "blocker", "x");
  const auto parent = dir_.path() / "blocker" / "data";
  auto saved = save_identity(parent / "device-identity.json", generate_identity(), protection());
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind(), AuthErrorKind::IdentityIo);
  // The reported path is the folder that could not be made, not the identity file inside it.
  EXPECT_EQ(saved.error().path(), parent.string());
}

// Uses a protection whose key cannot be reached and checks both ways of writing: creating a new
// identity and upgrading an old file.
TEST_F(IdentityFile, ProtectionFailuresWriteNothing) {
  // The user key cannot be made: a file stands where its folder should be.
  write_file(dir_.path() / "blocker", "x");
  // Opening this key fails with ENOTDIR, not ENOENT, so load_key returns KeyIo at once and does
  // not try to create a key.
  const auto broken = user_key_protection(dir_.path() / "blocker" / "keys" / "user.key");
  auto created = load_or_create_identity(path(), *broken);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().kind(), AuthErrorKind::IdentityCorrupt);
  // The prefix is 14 characters long. What follows is the protection's own message, which contains
  // the temporary path and is left unchecked.
  EXPECT_EQ(created.error().text().substr(0, 14), "DPAPI koruma: ");
  EXPECT_FALSE(std::filesystem::exists(path()));

  // A version-1 file that cannot be rewritten fails the load and stays as it was.
  const ty::crypto::Key32 seed = seed_of(4);
  const ty::crypto::SigningKey key = signing_key_from_seed(seed);
  const std::string v1 = "{\"version\":1,\"display_id\":\"123456789\",\"public_key_hex\":\"" +
                         core::encode_hex(key.verifying_key()) + "\",\"secret_key_hex\":\"" +
                         core::encode_hex(seed) + "\",\"created_unix_ms\":1}";
  write_file(path(), v1);
  auto upgraded = load_or_create_identity(path(), *broken);
  ASSERT_FALSE(upgraded.has_value());
  EXPECT_EQ(upgraded.error().text().substr(0, 14), "DPAPI koruma: ");
  // The old file holds the only copy of the seed, so a failed upgrade must leave every byte of it
  // in place.
  EXPECT_EQ(read_file(path()), v1);
}

TEST(IdentityOperations, SignaturesVerifyWithTheVerifyingKey) {
  const DeviceIdentity identity = generate_identity();
  EXPECT_EQ(identity.source, IdentitySource::Created);
  // A 32-byte key takes two hex digits per byte, hence 64.
  EXPECT_EQ(verifying_key_hex(identity).size(), 64u);
  const ty::crypto::Signature64 signature = sign_message(identity, std::string_view("hello"));
  EXPECT_TRUE(
      ty::crypto::ed25519_verify(identity.verifying_key(), std::string_view("hello"), signature));
  // The message differs in the case of one letter, which is enough to make the signature invalid.
  EXPECT_FALSE(
      ty::crypto::ed25519_verify(identity.verifying_key(), std::string_view("hellO"), signature));
}

// Pins the exact display and debug forms of the errors, then checks that the user sees a general
// sentence while the details go to the security log.
TEST(IdentityOperations, ErrorTextsAndUserTexts) {
  const AuthError io = AuthError::identity_io("/x/device-identity.json",
                                              std::error_code(13, std::system_category()));
  EXPECT_EQ(io.display(), "identity io /x/device-identity.json: Permission denied (os error 13)");
  EXPECT_EQ(io.debug(),
            "IdentityIo { path: \"/x/device-identity.json\", source: \"Permission denied (os error "
            "13)\" }");
  const AuthError corrupt = AuthError::identity_corrupt("geçersiz display_id");
  EXPECT_EQ(corrupt.display(), "identity corrupt: geçersiz display_id");
  // The byte ff cannot occur in UTF-8, so the path shows U+FFFD in its place, written here as its
  // three bytes ef bf bd.
  EXPECT_EQ(AuthError::identity_io(std::string("/x/\xff.json"), {}).path(), "/x/\xef\xbf\xbd.json");

  // Set up before the mapping calls, because their log lines are checked below.
  LogCapture logs;
  EXPECT_EQ(auth_error_user_text(io), "Cihaz kimliği hazırlanamadı.");
  EXPECT_EQ(auth_error_user_text(corrupt), "Cihaz kimliği hazırlanamadı.");
  EXPECT_EQ(auth_error_user_text(AuthError::of(AuthErrorKind::NotClient)),
            "Bu işlem yalnızca Client uygulamasında geçerlidir.");
  const std::string security = logs.security();
  EXPECT_NE(security.find("auth error mapped for IPC"), std::string::npos);
  EXPECT_NE(security.find("IdentityIo { path:"), std::string::npos);
  EXPECT_NE(security.find("IdentityCorrupt("), std::string::npos);
}

// Tests the hex form of a 32-byte key: 64 digits in either case, with white space allowed around
// them.
TEST(KeyDecoding, HexKeyTexts) {
  const std::string digits(64, 'A');
  EXPECT_TRUE(decode_key32(" \t" + digits + "\n").has_value());
  // An odd count is reported as such, before the length in bytes is considered.
  EXPECT_EQ(decode_key32(std::string(63, 'a')).error().display(),
            "identity corrupt: Odd number of digits");
  // 62 digits decode to 31 bytes, and the 66 below to 33, so the length is tested on both sides of
  // 32.
  EXPECT_EQ(decode_key32(std::string(62, 'a')).error().display(),
            "identity corrupt: anahtar 32 bayt değil");
  EXPECT_EQ(decode_key32(std::string(66, 'a')).error().display(),
            "identity corrupt: anahtar 32 bayt değil");
}

}  // namespace
}  // namespace ty::identity
