/*
 * Tests data protection with real key files in temporary folders. The cases seal a small secret,
 * then change the blob, the purpose, the key or the file mode, and check which error kind comes
 * back. The byte positions they alter follow the blob layout: magic, version, key id, nonce,
 * ciphertext, tag.
 */
#include "ty/identity/data_protection.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ty/testing/temp_dir.hpp"

namespace ty::identity {
namespace {

using ty::testing::TempDir;

const std::vector<std::uint8_t> kSecret = {1, 2, 3, 4, 5, 6, 7, 8};

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  // Keeps the permission bits and drops the file type, so the result compares directly with 0600
  // or 0700.
  return info.st_mode & 0777;
}

TEST(DataProtection, RoundTripUnderAPrivateKeyFile) {
  TempDir dir;
  const auto key_file = dir.path() / "tessary" / "keys" / "user.key";
  auto protection = user_key_protection(key_file);
  auto blob = protection->protect(kSecret, "purpose");
  ASSERT_TRUE(blob.has_value()) << describe(blob.error());
  EXPECT_EQ(std::string(blob->begin(), blob->begin() + 4), "TYDP");
  EXPECT_EQ(mode_of(key_file), 0600u);
  // The folders did not exist before, so this mode comes from protect creating them.
  EXPECT_EQ(mode_of(key_file.parent_path()), 0700u);
  EXPECT_EQ(std::filesystem::file_size(key_file), 32u);

  auto plain = protection->unprotect(*blob, "purpose");
  ASSERT_TRUE(plain.has_value()) << describe(plain.error());
  EXPECT_EQ(std::vector<std::uint8_t>(plain->bytes().begin(), plain->bytes().end()), kSecret);
  // Two blobs of the same secret differ (fresh nonce each time).
  EXPECT_NE(*protection->protect(kSecret, "purpose"), *blob);
}

TEST(DataProtection, RefusesWhatItDidNotMake) {
  TempDir dir;
  auto mine = user_key_protection(dir.path() / "mine.key");
  auto theirs = user_key_protection(dir.path() / "theirs.key");
  const auto blob = *mine->protect(kSecret, "purpose");

  // This call makes the second key file. Without it the unprotect below would end in KeyIo for a
  // missing key and not reach the key id check.
  EXPECT_EQ(theirs->protect(kSecret, "x").has_value(), true);
  using K = ProtectionErrorKind;
  EXPECT_EQ(theirs->unprotect(blob, "purpose").error().kind, K::OtherUserKey);
  EXPECT_EQ(mine->unprotect(blob, "other purpose").error().kind, K::IntegrityCheckFailed);

  auto flipped = blob;
  // Byte 30 lies in the ciphertext, which fills bytes 25 to 32 for this secret. The header stays
  // intact, so only the tag can reveal the change.
  flipped[30] ^= 1;
  EXPECT_EQ(mine->unprotect(flipped, "purpose").error().kind, K::IntegrityCheckFailed);
  auto future = blob;
  // Index 4 is the version byte, right after the four magic bytes.
  future[4] = 2;
  const auto unsupported = mine->unprotect(future, "purpose").error();
  EXPECT_EQ(unsupported.kind, K::UnsupportedVersion);
  EXPECT_EQ(describe(unsupported), "unsupported protection version 2");
  EXPECT_EQ(mine->unprotect(std::vector<std::uint8_t>(10, 0), "purpose").error().kind, K::TooShort);
  auto foreign = blob;
  foreign[0] = 'X';
  EXPECT_EQ(describe(mine->unprotect(foreign, "purpose").error()),
            "not protected data of this system");
}

TEST(DataProtection, UnprotectNeverMakesAKeyAndRefusesAKeyOthersCanRead) {
  TempDir dir;
  const auto key_file = dir.path() / "user.key";
  auto protection = user_key_protection(key_file);
  // Sealed under another key on purpose: the blob passes the size, magic and version checks, so
  // unprotect gets as far as looking for its own missing key.
  const auto blob = *user_key_protection(dir.path() / "other.key")->protect(kSecret, "p");
  auto missing = protection->unprotect(blob, "p");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ProtectionErrorKind::KeyIo);
  EXPECT_EQ(missing.error().source, std::errc::no_such_file_or_directory);
  EXPECT_NE(describe(missing.error()).find("No such file or directory"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(key_file));

  ASSERT_TRUE(protection->protect(kSecret, "p").has_value());
  ::chmod(key_file.c_str(), 0644);
  // protect may create a key, but only for a missing file. A key with loose permissions is neither
  // replaced nor repaired.
  auto loose = protection->protect(kSecret, "p");
  ASSERT_FALSE(loose.has_value());
  EXPECT_EQ(loose.error().kind, ProtectionErrorKind::KeyNotPrivate);
  EXPECT_EQ(describe(loose.error()),
            "user key " + key_file.string() + " is not private to this user");
}

TEST(DataProtection, CurrentUserKeyLivesUnderTheTessaryFolder) {
  auto path = current_user_key_path();
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->parent_path().parent_path().filename(), "tessary");
}

}  // namespace
}  // namespace ty::identity
