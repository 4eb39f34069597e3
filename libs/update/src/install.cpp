/*
 * Starts the installer for a package after copying it into a private folder and checking the
 * copy's digest. install_verified_update runs the steps in order: confirm that the file exists,
 * load the package entry, call stage_private_copy with the entry's digest, then pass the copy to
 * apply_update. The file that is launched is thus the copy whose bytes were hashed, not the path
 * the caller gave. apply_update makes no digest check itself, so direct callers must do that
 * first.
 */
#include "ty/update/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "file_io.hpp"
#include "file_name.hpp"
#include "staging.hpp"
#include "ty/core/text.hpp"
#include "ty/update/download.hpp"

namespace ty::update {
namespace {

UpdateError missing_package() {
  return UpdateError::io_custom(IoErrorKind::NotFound, "paket dosyası yok");
}

bool names_regular_file(const std::filesystem::path& path) {
  std::error_code error;
  // The error_code overload does not throw for a failed lookup; such a path counts as not being a
  // regular file. Links are followed here.
  return std::filesystem::is_regular_file(path, error);
}

InstallPlan unsupported(const std::string& path) {
  // The empty command is the signal apply_update tests for; the path is still filled in.
  return {"unsupported", "", {}, path, "Bu paket bu işletim sisteminde çalıştırılamaz"};
}

// A new folder with mode 0700 under `parent`, with a unique name.
std::expected<std::filesystem::path, UpdateError> make_unique_private_folder(
    const std::filesystem::path& parent) {
  std::string pattern = (parent / "install-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so it needs a writable string, and that string
  // then holds the real name.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(UpdateError::io(detail::last_error(), "create in " + parent.string()));
  }
  return std::filesystem::path(pattern);
}

}  // namespace

InstallPlan install_plan(const UpdatePackage& package, const std::filesystem::path& package_file) {
  const std::string path = package_file.string();
#ifdef _WIN32
  switch (package.kind) {
    case PackageKind::Nsis:
      return {"windows-nsis", path, {"/S"}, path, "NSIS sessiz kurulum (/S)"};
    case PackageKind::Exe:
      return {"windows-exe", path, {"/S", "/quiet"}, path, "Windows EXE installer"};
    case PackageKind::Dmg:
    case PackageKind::Pkg:
      return unsupported(path);
  }
#else
  // Outside Windows only the Exe kind gets a command; the other kinds fall through to the
  // unsupported plan.
  if (package.kind == PackageKind::Exe) {
    return {"linux-exe", path, {"/S", "/quiet"}, path, "Linux executable installer"};
  }
#endif
  return unsupported(path);
}

std::expected<InstallPlan, UpdateError> apply_update(const UpdatePackage& package,
                                                     const std::filesystem::path& package_file,
                                                     const ProcessLauncher& launcher) {
  if (!names_regular_file(package_file)) return std::unexpected(missing_package());
  InstallPlan plan = install_plan(package, package_file);
  // Checked before the launcher is called, so an unsupported plan never starts a process.
  if (plan.command.empty()) return std::unexpected(UpdateError::unsupported_platform());
  if (auto started = launcher.launch_detached(plan.command, plan.args); !started) {
    return std::unexpected(UpdateError::io(started.error(), "start " + plan.command));
  }
  return plan;
}

std::expected<std::filesystem::path, UpdateError> stage_private_copy(
    const std::filesystem::path& package_file, std::string_view expected_hex,
    const std::filesystem::path& staging_folder) {
  // no_follow is true: a link in the last component passes names_regular_file but is refused here.
  auto source = detail::open_regular_file(package_file, true);
  if (!source) return std::unexpected(source.error());
  if (auto made = detail::make_private_folder(staging_folder); !made) {
    return std::unexpected(made.error());
  }
  auto folder = make_unique_private_folder(staging_folder);
  if (!folder) return std::unexpected(folder.error());

  const std::string name =
      detail::clean_file_name(package_file.filename().string()).value_or("update.bin");
  const std::filesystem::path copy_path = *folder / name;
  // Removes the whole unique folder, not just the file, and ignores errors so that the caller gets
  // the original one.
  auto discard = [&] {
    std::error_code ignored;
    std::filesystem::remove_all(*folder, ignored);
  };
  detail::UniqueFd copy(
      ::open(copy_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!copy) {
    // The error is built before discard(), whose file calls may change errno.
    auto error = UpdateError::io(detail::last_error(), "create " + copy_path.string());
    discard();
    return std::unexpected(error);
  }
  detail::Sha256 hash;
  auto copied = detail::for_each_piece(source->get(), [&](std::span<const std::uint8_t> piece) {
    // The hash takes the same buffer that was just written, so the source is read only once and a
    // later change to it cannot alter the result.
    if (!detail::write_all(copy.get(), piece)) return false;
    hash.update(piece);
    return true;
  });
  if (!copied) {
    discard();
    return std::unexpected(UpdateError::io(copied.error(), "copy " + package_file.string()));
  }
  // Execute permission is given only after the last byte is written; fsync then reports write
  // errors that were still pending.
  if (::fchmod(copy.get(), 0700) != 0 || ::fsync(copy.get()) != 0) {
    auto error = UpdateError::io(detail::last_error(), "finish " + copy_path.string());
    discard();
    return std::unexpected(error);
  }
  // The write descriptor has to be closed before launch: Linux refuses to execute a file that is
  // open for writing (ETXTBSY).
  copy.reset();
  auto digest = hash.finish();
  // Both a failed hash and a mismatch delete the copy, so a returned path means that the digest
  // matched.
  if (!digest || !digest_matches(*digest, expected_hex)) {
    discard();
    if (!digest)
      return std::unexpected(UpdateError::io_custom(IoErrorKind::Other, "SHA-256 failed"));
    return std::unexpected(UpdateError::hash_mismatch());
  }
  return copy_path;
}

std::expected<InstallPlan, UpdateError> install_verified_update(
    const UpdateContext& context, std::string_view source, std::string_view key_text,
    std::string_view app_name, UpdateChannel channel, std::string_view package_path,
    const std::filesystem::path& staging_folder, const ProcessLauncher& launcher) {
  const std::string_view trimmed = core::trim_white_space(package_path);
  const std::filesystem::path package_file{std::string(trimmed)};
  // The trimmed text is tested too, so a path of blanks is reported as a missing package before
  // the entry is loaded.
  if (trimmed.empty() || !names_regular_file(package_file)) {
    return std::unexpected(missing_package());
  }
  auto chosen = load_verified_package(context, source, key_text, app_name, channel);
  if (!chosen) return std::unexpected(chosen.error());
  // The expected digest comes from the entry loaded just now, not from the caller or an earlier
  // download.
  auto copy = stage_private_copy(package_file, chosen->package.sha256_hex, staging_folder);
  if (!copy) return std::unexpected(copy.error());
  return apply_update(chosen->package, *copy, launcher);
}

}  // namespace ty::update
