// Linux data protection: AES-256-GCM under a per-user key file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "ty/identity/data_protection.hpp"
#include "ty/identity/errors.hpp"
#include "ty/core/paths.hpp"
#include "private_file.hpp"

namespace ty::identity {
namespace {

constexpr std::array<std::uint8_t, 4> kMagic = {'T', 'Y', 'D', 'P'};
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kKeyIdSize = 8;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// The header is 4 + 1 + 8 + 12 = 25 bytes: magic at 0 to 3, version at 4, key id at 5 to 12, nonce
// at 13 to 24. Ciphertext starts at 25 and the tag is the last 16 bytes, so 8 bytes of data give a
// blob of 25 + 8 + 16 = 49. Changing a size here makes stored blobs unreadable.
constexpr std::size_t kHeaderSize = kMagic.size() + 1 + kKeyIdSize + kNonceSize;
// Hashed in front of the key by key_id. A different label gives different ids, and blobs stored
// earlier would then be refused as OtherUserKey.
constexpr std::string_view kKeyIdLabel = "tessary-data-protection-key-id-v1";

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

ProtectionError failure(ProtectionErrorKind kind, const std::filesystem::path& path = {}) {
  return ProtectionError{kind, path, {}, 0};
}

ProtectionError key_io(const std::filesystem::path& path, int error) {
  return ProtectionError{ProtectionErrorKind::KeyIo, path, {error, std::system_category()}, 0};
}

// The id is the first 8 bytes of SHA-256 over the label and the key. It stands in the blob
// unencrypted, so unprotect can tell a wrong key from damaged data before it decrypts.
std::array<std::uint8_t, kKeyIdSize> key_id(const ty::crypto::Key32& key) {
  std::vector<std::uint8_t> input(kKeyIdLabel.begin(), kKeyIdLabel.end());
  input.insert(input.end(), key.begin(), key.end());
  const ty::crypto::Digest32 digest = ty::crypto::sha256(input);
  // The buffer holds a copy of the key, so it is wiped before its memory is released.
  ty::crypto::zeroize(input);
  std::array<std::uint8_t, kKeyIdSize> id{};
  std::copy_n(digest.begin(), kKeyIdSize, id.begin());
  return id;
}

// A key kept in memory only while one call runs.
struct UserKey {
  ty::crypto::Key32 bytes{};
  ~UserKey() { ty::crypto::zeroize32(bytes); }
};

// Checks the open descriptor instead of the path, so the file that is checked is the file that is
// read, even if the name is replaced in between. The key is complete only when this succeeds.
std::expected<void, ProtectionError> read_key(const std::filesystem::path& path, int fd,
                                              UserKey& key) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(key_io(path, errno));
  if (!S_ISREG(info.st_mode))
    return std::unexpected(failure(ProtectionErrorKind::KeyNotRegularFile, path));
  // 077 selects the group and other bits: 0600 & 077 is 0 and passes, 0644 & 077 is 044 and is
  // refused.
  if (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    return std::unexpected(failure(ProtectionErrorKind::KeyNotPrivate, path));
  }
  if (info.st_size != static_cast<off_t>(key.bytes.size())) {
    return std::unexpected(failure(ProtectionErrorKind::KeyWrongSize, path));
  }
  std::size_t done = 0;
  while (done < key.bytes.size()) {
    // A read may give fewer bytes than asked for, so each round continues at done: after 20 of 32
    // bytes the next call asks for 12.
    const ssize_t n = ::read(fd, key.bytes.data() + done, key.bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended early although fstat saw 32 bytes. errno is not set in that case,
    // so EIO is reported.
    if (n <= 0) return std::unexpected(key_io(path, n < 0 ? errno : EIO));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, ProtectionError> ensure_private_folder(const std::filesystem::path& folder) {
  if (const std::error_code ec = core::create_private_directories(folder)) {
    return std::unexpected(ProtectionError{ProtectionErrorKind::KeyFolderIo, folder, ec, 0});
  }
  struct stat info {};
  // lstat does not follow a symbolic link in the folder's place, so such a link fails S_ISDIR and
  // is reported as KeyFolderNotOwned.
  if (::lstat(folder.c_str(), &info) != 0) return std::unexpected(key_io(folder, errno));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    return std::unexpected(failure(ProtectionErrorKind::KeyFolderNotOwned, folder));
  }
  // A folder that existed before may be open to others: 0755 & 077 is 055, so it is narrowed to
  // 0700. One that is already private is left alone.
  if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return std::unexpected(key_io(folder, errno));
  }
  return {};
}

// Writes a new random key beside the final name, then links it into place, so
// that two processes that race end up with the same key.
std::expected<void, ProtectionError> create_key(const std::filesystem::path& path) {
  if (auto folder = ensure_private_folder(path.parent_path()); !folder) return folder;
  // This copy is wiped on return and not handed to the caller. load_key reads the key back from
  // the file, which may hold the key of another process that got there first.
  UserKey key;
  ty::crypto::fill_random(key.bytes);
  auto temp = write_private_temp_file(path, key.bytes);
  if (!temp) return std::unexpected(key_io(path, temp.error()));
  // link fails with EEXIST when the name is taken, where a rename would replace the file.
  // Replacing it would make blobs sealed under the existing key unreadable.
  const int linked = ::link(temp->c_str(), path.c_str());
  // Saved at once, because the unlink below may overwrite errno.
  const int link_error = errno;
  ::unlink(temp->c_str());
  // EEXIST counts as success: another process has put its key in place, and load_key opens that
  // one next.
  if (linked != 0 && link_error != EEXIST) return std::unexpected(key_io(path, link_error));
  sync_parent_folder(path);
  return {};
}

// Opens the key in at most two rounds. With create set, a missing file in the first round leads to
// create_key and the second round reads the result; without it, a missing file is a KeyIo error.
std::expected<void, ProtectionError> load_key(const std::filesystem::path& path, bool create,
                                              UserKey& key) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    // With O_NOFOLLOW a symbolic link as the last path component makes the open fail.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() >= 0) return read_key(path, fd.get(), key);
    const int error = errno;
    // Only ENOENT leads to a new key. A key that exists but cannot be opened, for example for lack
    // of permission, is reported and left as it is.
    if (error != ENOENT || !create || attempt > 0) return std::unexpected(key_io(path, error));
    if (auto made = create_key(path); !made) return made;
  }
  return std::unexpected(key_io(path, ENOENT));
}

// Joins the header and the purpose into the data that the tag covers but the blob does not
// encrypt. The header has a fixed length, so the two need no separator.
std::vector<std::uint8_t> associated_data(std::span<const std::uint8_t> header,
                                          std::string_view purpose) {
  std::vector<std::uint8_t> aad(header.begin(), header.end());
  aad.insert(aad.end(), purpose.begin(), purpose.end());
  return aad;
}

class UserKeyProtection final : public DataProtection {
 public:
  explicit UserKeyProtection(std::filesystem::path key_file) : key_file_(std::move(key_file)) {}

  // Builds the header, then seals the data behind it under the user key, which is made on first
  // use. The purpose is not stored, so the caller must give the same one to unprotect.
  std::expected<std::vector<std::uint8_t>, ProtectionError> protect(
      std::span<const std::uint8_t> data, std::string_view purpose) const override {
    UserKey key;
    if (auto loaded = load_key(key_file_, true, key); !loaded)
      return std::unexpected(loaded.error());
    std::vector<std::uint8_t> blob(kMagic.begin(), kMagic.end());
    blob.push_back(kVersion);
    const auto id = key_id(key.bytes);
    blob.insert(blob.end(), id.begin(), id.end());
    std::array<std::uint8_t, kNonceSize> nonce{};
    // GCM must not use a nonce twice under one key, so each call draws a new one.
    ty::crypto::fill_random(nonce);
    blob.insert(blob.end(), nonce.begin(), nonce.end());
    // Must be taken while the blob holds just its 25 header bytes. After the resize below it would
    // also cover the space for ciphertext and tag, and unprotect could not match it.
    const auto aad = associated_data(blob, purpose);

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int length = 0;
    blob.resize(kHeaderSize + data.size() + kTagSize);
    std::uint8_t* out = blob.data() + kHeaderSize;
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce.data()) !=
            1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())) !=
            1 ||
        EVP_EncryptUpdate(ctx.get(), out, &length, data.data(), static_cast<int>(data.size())) !=
            1 ||
        EVP_EncryptFinal_ex(ctx.get(), out + length, &length) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out + data.size()) != 1) {
      return std::unexpected(failure(ProtectionErrorKind::SealFailed));
    }
    return blob;
  }

  // Checks size, magic and version before it touches the key file, so foreign data is refused
  // without any file access. The key id comes next, and decryption last.
  std::expected<ty::crypto::SecretBytes, ProtectionError> unprotect(
      std::span<const std::uint8_t> blob, std::string_view purpose) const override {
    // The least size is 25 + 16 = 41 bytes, which is the blob of empty data. The fixed offsets
    // below rely on this check.
    if (blob.size() < kHeaderSize + kTagSize)
      return std::unexpected(failure(ProtectionErrorKind::TooShort));
    if (!std::equal(kMagic.begin(), kMagic.end(), blob.begin())) {
      return std::unexpected(failure(ProtectionErrorKind::NotProtectedData));
    }
    if (blob[kMagic.size()] != kVersion) {
      return std::unexpected(
          ProtectionError{ProtectionErrorKind::UnsupportedVersion, {}, {}, blob[kMagic.size()]});
    }
    UserKey key;
    // Passes false for create: a newly made key could not open an existing blob.
    if (auto loaded = load_key(key_file_, false, key); !loaded)
      return std::unexpected(loaded.error());
    const auto id = key_id(key.bytes);
    if (!std::equal(id.begin(), id.end(), blob.begin() + kMagic.size() + 1)) {
      return std::unexpected(failure(ProtectionErrorKind::OtherUserKey));
    }
    const auto header = blob.first(kHeaderSize);
    const auto nonce = header.subspan(kMagic.size() + 1 + kKeyIdSize, kNonceSize);
    const auto sealed = blob.subspan(kHeaderSize, blob.size() - kHeaderSize - kTagSize);
    std::array<std::uint8_t, kTagSize> tag{};
    std::copy_n(blob.end() - kTagSize, kTagSize, tag.begin());
    const auto aad = associated_data(header, purpose);

    std::vector<std::uint8_t> plain(sealed.size());
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int length = 0;
    const bool opened =
        ctx &&
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce.data()) ==
            1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())) ==
            1 &&
        EVP_DecryptUpdate(ctx.get(), plain.data(), &length, sealed.data(),
                          static_cast<int>(sealed.size())) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), plain.data() + length, &length) == 1;
    // GCM gives out plaintext before the tag is checked. The bytes move into SecretBytes first, so
    // on failure too they are owned by that type and do not reach the caller.
    ty::crypto::SecretBytes result(std::move(plain));
    if (!opened) return std::unexpected(failure(ProtectionErrorKind::IntegrityCheckFailed));
    return result;
  }

 private:
  std::filesystem::path key_file_;
};

// Used when the user's key cannot even be located: every call fails with why.
class UnavailableProtection final : public DataProtection {
 public:
  explicit UnavailableProtection(ProtectionError reason) : reason_(std::move(reason)) {}
  std::expected<std::vector<std::uint8_t>, ProtectionError> protect(
      std::span<const std::uint8_t>, std::string_view) const override {
    return std::unexpected(reason_);
  }
  std::expected<ty::crypto::SecretBytes, ProtectionError> unprotect(
      std::span<const std::uint8_t>, std::string_view) const override {
    return std::unexpected(reason_);
  }

 private:
  ProtectionError reason_;
};

}  // namespace

// The path is used for the key and folder kinds, the source for the two Io kinds, and the version
// for UnsupportedVersion alone.
std::string describe(const ProtectionError& error) {
  switch (error.kind) {
    case ProtectionErrorKind::NoHomeFolder:
      return "no home folder for the user key";
    case ProtectionErrorKind::KeyIo:
      return "user key " + display_path(error.path) + ": " + os_error_text(error.source);
    case ProtectionErrorKind::KeyNotRegularFile:
      return "user key " + display_path(error.path) + " is not a regular file";
    case ProtectionErrorKind::KeyNotPrivate:
      return "user key " + display_path(error.path) + " is not private to this user";
    case ProtectionErrorKind::KeyWrongSize:
      return "user key " + display_path(error.path) + " does not hold 32 bytes";
    case ProtectionErrorKind::KeyFolderIo:
      return "user key folder " + display_path(error.path) + ": " + os_error_text(error.source);
    case ProtectionErrorKind::KeyFolderNotOwned:
      return "user key folder " + display_path(error.path) + " is not owned by this user";
    case ProtectionErrorKind::SealFailed:
      return "AES-256-GCM sealing failed";
    case ProtectionErrorKind::TooShort:
      return "protected data is too short";
    case ProtectionErrorKind::NotProtectedData:
      return "not protected data of this system";
    case ProtectionErrorKind::UnsupportedVersion:
      return "unsupported protection version " + std::to_string(error.version);
    case ProtectionErrorKind::OtherUserKey:
      return "protected under another user key";
    case ProtectionErrorKind::IntegrityCheckFailed:
      return "protected data failed its integrity check";
  }
  return "data protection failed";
}

std::expected<std::filesystem::path, ProtectionError> current_user_key_path() {
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // An unset or relative XDG_DATA_HOME is ignored in favour of HOME, which must be absolute too.
  // With HOME=/home/u the base becomes /home/u/.local/share.
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/')
      return std::unexpected(failure(ProtectionErrorKind::NoHomeFolder));
    base = std::filesystem::path(home) / ".local" / "share";
  }
  return base / core::kOrganisationFolder / "keys" / "user-protection.key";
}

std::unique_ptr<DataProtection> user_key_protection(std::filesystem::path key_file) {
  return std::make_unique<UserKeyProtection>(std::move(key_file));
}

// Does not fail itself: if no path can be found, the returned object reports the reason from each
// protect or unprotect call. No key file is read or made here.
std::unique_ptr<DataProtection> current_user_protection() {
  auto path = current_user_key_path();
  if (!path) return std::make_unique<UnavailableProtection>(path.error());
  return user_key_protection(std::move(*path));
}

}  // namespace ty::identity
