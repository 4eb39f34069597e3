/*
 * Brings an update package into a staging folder and accepts it only when its SHA-256 equals the
 * digest in the package entry. download_update drives the path: it obtains the entry, creates a
 * temporary file, then streams the bytes from HTTP or a local path through one HashingFileSink,
 * which writes and hashes each piece in the same pass. The digest is compared before the file is
 * committed, so the order store, finish, compare, commit must stay. verify_file_sha256 makes the
 * same comparison for a file already on disk.
 */
#include "ty/update/download.hpp"

#include <cerrno>

#include "file_io.hpp"
#include "file_name.hpp"
#include "staging.hpp"
#include "ty/core/hex.hpp"
#include "ty/core/text.hpp"

namespace ty::update {
namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  // substr shortens the count when the text is shorter than the prefix, so a short text simply
  // compares unequal.
  return text.substr(0, prefix.size()) == prefix;
}

// Writes the package into the temporary file while hashing it, and reports
// progress.
class HashingFileSink final : public BodySink {
 public:
  HashingFileSink(int fd, const UpdateContext& context) : fd_(fd), context_(context) {}

  void begin(std::optional<std::uint64_t> announced_length) override {
    progress_.announced_total = announced_length;
  }

  bool write(std::span<const std::uint8_t> piece) override {
    // Hashing and counting follow the write, so the digest and `received` cover only pieces
    // written in full. The error is saved at once because later calls may change errno.
    if (!detail::write_all(fd_, piece)) {
      write_error_ = detail::last_error();
      return false;
    }
    hash_.update(piece);
    progress_.received += piece.size();
    if (context_.on_progress) context_.on_progress(progress_);
    return true;
  }

  detail::Sha256& hash() { return hash_; }
  std::error_code write_error() const { return write_error_; }

 private:
  // Borrowed and never closed here; it must stay open for as long as pieces arrive.
  int fd_;
  // Held by reference, so the context must outlive the sink.
  const UpdateContext& context_;
  detail::Sha256 hash_;
  DownloadProgress progress_;
  std::error_code write_error_;
};

std::expected<void, UpdateError> fetch_package(const UpdateContext& context,
                                               const UpdatePackage& package,
                                               HashingFileSink& sink) {
  if (!context.fetcher) return std::unexpected(UpdateError::network("no HTTP client was given"));
  FetchRequest request;
  request.url = package.url;
  request.max_bytes = context.limits.package_max_bytes;
  request.connect_timeout = context.limits.connect_timeout;
  request.read_timeout = context.limits.package_read_timeout;
  request.max_redirects = context.limits.max_redirects;
  auto fetched = context.fetcher->fetch(request, sink);
  if (fetched) return {};
  // A sink failure is reported as an Io error with the errno that write() saved; the other kinds
  // become network errors with the fetcher's message.
  if (fetched.error().kind == FetchFailure::Kind::Sink) {
    return std::unexpected(UpdateError::io(sink.write_error(), "write package"));
  }
  return std::unexpected(UpdateError::network(fetched.error().message));
}

std::expected<void, UpdateError> copy_package(const std::filesystem::path& from,
                                              HashingFileSink& sink) {
  auto source = detail::open_regular_file(from, false);
  if (!source) return std::unexpected(source.error());
  sink.begin(std::nullopt);
  auto copied = detail::for_each_piece(source->get(), [&](std::span<const std::uint8_t> piece) {
    if (sink.write(piece)) return true;
    // for_each_piece builds its error from errno after a false, so the saved write error is put
    // back there.
    errno = sink.write_error().value();
    return false;
  });
  if (!copied) return std::unexpected(UpdateError::io(copied.error(), "copy " + from.string()));
  return {};
}

}  // namespace

std::filesystem::path staging_dir(const std::filesystem::path& base) {
  return base / "updates" / "staging";
}

std::string staged_file_name(std::string_view package_url) {
  // "a/setup.exe?v=2" is cut to "setup.exe?v=2" and cleaned to "setup.exe_v=2". A URL ending in a
  // separator leaves an empty name, which becomes "update.bin".
  const std::size_t cut = package_url.find_last_of("/\\");
  const std::string_view last =
      cut == std::string_view::npos ? package_url : package_url.substr(cut + 1);
  return detail::clean_file_name(last).value_or("update.bin");
}

bool digest_matches(const std::array<std::uint8_t, 32>& digest, std::string_view expected_hex) {
  const std::string computed = core::encode_hex(digest);
  // White space around the expected text and the case of its hex digits do not matter, but a wrong
  // length never matches.
  const std::string_view expected = core::trim_white_space(expected_hex);
  return equals_ascii_ignoring_case(computed, expected);
}

std::expected<std::array<std::uint8_t, 32>, UpdateError> verify_file_sha256(
    const std::filesystem::path& path, std::string_view expected_hex) {
  auto fd = detail::open_regular_file(path, false);
  if (!fd) return std::unexpected(fd.error());
  detail::Sha256 hash;
  auto read = detail::for_each_piece(fd->get(), [&](std::span<const std::uint8_t> piece) {
    hash.update(piece);
    return true;
  });
  if (!read) return std::unexpected(UpdateError::io(read.error(), "read " + path.string()));
  auto digest = hash.finish();
  if (!digest) return std::unexpected(UpdateError::io_custom(IoErrorKind::Other, "SHA-256 failed"));
  if (!digest_matches(*digest, expected_hex)) return std::unexpected(UpdateError::hash_mismatch());
  return *digest;
}

std::expected<StagedUpdate, UpdateError> download_update(
    const UpdateContext& context, std::string_view source, std::string_view key_text,
    std::string_view app_name, UpdateChannel channel, const std::filesystem::path& staging_folder) {
  // The entry comes first because its URL names the temporary file and its sha256_hex decides
  // whether the bytes are kept.
  auto chosen = load_verified_package(context, source, key_text, app_name, channel);
  if (!chosen) return std::unexpected(chosen.error());
  const UpdatePackage& package = chosen->package;

  if (auto made = detail::make_private_folder(staging_folder); !made) {
    return std::unexpected(made.error());
  }
  auto file = detail::TemporaryFile::create(staging_folder, staged_file_name(package.url));
  if (!file) return std::unexpected(file.error());

  HashingFileSink sink(file->fd(), context);
  // Text without one of these two prefixes is taken as a local path and copied, not fetched.
  const bool remote = starts_with(package.url, "https://") || starts_with(package.url, "http://");
  auto stored = remote ? fetch_package(context, package, sink)
                       : copy_package(std::filesystem::path(package.url), sink);
  if (!stored) return std::unexpected(stored.error());

  auto digest = sink.hash().finish();
  if (!digest) return std::unexpected(UpdateError::io_custom(IoErrorKind::Other, "SHA-256 failed"));
  // This must stay ahead of commit(): a mismatch returns while the bytes are still in the
  // uncommitted temporary file.
  if (!digest_matches(*digest, package.sha256_hex)) {
    return std::unexpected(UpdateError::hash_mismatch());
  }
  auto final_path = file->commit();
  if (!final_path) return std::unexpected(final_path.error());
  return StagedUpdate{package, std::move(*final_path)};
}

}  // namespace ty::update
