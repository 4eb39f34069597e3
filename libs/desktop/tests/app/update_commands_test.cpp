// The three update commands through the bridge, against a manifest signed by
// a key of the test's own and a package in a local folder.
#include <gtest/gtest.h>

#include "signing.hpp"
#include "support/app_fixture.hpp"
#include "ty/desktop/app/update_inputs.hpp"
#include "ty/testing/log_capture.hpp"

namespace ty::desktop::app {
namespace {

using testing::AppFixture;
using update::testing::TestSigner;

// Records the installers it is asked to start instead of starting them.
class RecordingLauncher final : public update::ProcessLauncher {
 public:
  // The interface makes this const, hence the mutable members. It always reports success and keeps
  // only the program and its first argument, as in "/s/setup /S".
  std::expected<void, std::error_code> launch_detached(
      const std::filesystem::path& program, std::span<const std::string> args) const override {
    std::lock_guard lock(mutex_);
    launched_.push_back(program.string() + " " + (args.empty() ? "" : args.front()));
    return {};
  }
  std::vector<std::string> launched() const {
    std::lock_guard lock(mutex_);
    return launched_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::string> launched_;
};

// Log events of the update commands' thread, caught from inside it.
class CommandThreadLog {
 public:
  // The capture is created by a job on the command runner, so that it catches what commands log on
  // that thread and not what the test's own thread logs.
  explicit CommandThreadLog(AppState& state) : runner_(state.slow_commands) {
    run([this] { capture_.emplace(); });
  }
  // The capture is removed on the thread that created it. This needs a runner that still accepts
  // jobs, so the object must be destroyed before its fixture, whose destructor shuts the state
  // down.
  ~CommandThreadLog() {
    run([this] { capture_.reset(); });
  }
  std::string security() {
    std::string text;
    run([&] { text = capture_->security(); });
    return text;
  }

 private:
  // Runs a job on the command thread and blocks until it is done. The job and the promise are
  // captured by reference, which works only because this function does not return before the job
  // has finished.
  void run(std::function<void()> job) {
    std::promise<void> done;
    // If the runner refuses the job, ASSERT returns here and the wait below, which would never
    // end, is not reached. ASSERT also requires a void function, which is why security() gets its
    // text through a captured variable.
    ASSERT_TRUE(runner_.submit([&] {
      job();
      done.set_value();
    }));
    done.get_future().wait();
  }
  CommandRunner& runner_;
  std::optional<ty::testing::LogCapture> capture_;
};

class UpdateCommands : public ::testing::Test {
 protected:
  // The configured key belongs to this test's signer, so only manifests signed by `signer_` can
  // verify. The fixture is built directly in the caller's variable, so its destructor, which shuts
  // the state down, runs once.
  AppFixture make(std::string manifest_url) {
    core::AppConfig config;
    config.update.manifest_url = std::move(manifest_url);
    config.update.public_key_hex = signer_.public_key_hex();
    return AppFixture(AppRole::Client, config);
  }
  TestSigner signer_;
};

TEST_F(UpdateCommands, WithoutASourceNothingIsFetched) {
  // An address made only of spaces counts as not configured.
  AppFixture fixture = make("   ");
  fixture.state().update_launcher = std::make_shared<RecordingLauncher>();
  // Declared after the fixture so that it is destroyed first, while the runner still works.
  CommandThreadLog log(fixture.state());
  EXPECT_EQ(fixture.call("check_for_updates").reply.error, kUpdateNotConfigured);
  EXPECT_EQ(fixture.call("download_and_verify_update").reply.error, kUpdateNotConfigured);
  // A blank or missing package path is answered without a log line.
  EXPECT_EQ(fixture.call("apply_verified_update", R"({"packagePath":"  "})").reply.error,
            kUpdateFailed);
  EXPECT_EQ(
      fixture.call("apply_verified_update", R"({"packagePath":"/no/such/setup"})").reply.error,
      kUpdateFailed);
  // Checked before the next call, because that one is expected to log exactly this text.
  EXPECT_EQ(log.security().find("user-facing error mapped"), std::string::npos);
  // An existing package with no source fails in the manifest step, which is logged.
  auto package = ty::testing::TempDir();
  auto file = package.write("setup", "x");
  // The path is put into the JSON unescaped, which works as long as it holds no quotes or
  // backslashes.
  EXPECT_EQ(fixture.call("apply_verified_update", R"({"packagePath":")" + file.string() + R"("})")
                .reply.error,
            kUpdateFailed);
  EXPECT_NE(log.security().find("user-facing error mapped"), std::string::npos);
}

TEST_F(UpdateCommands, CheckDownloadAndApplyAVerifiedPackage) {
  ty::testing::TempDir origin;
  const std::string package_bytes = "#!/bin/sh\nexit 0\n";
  const auto package = origin.write("tessary-setup.bin", package_bytes);
  // The manifest names the package by its local path and carries the hash of its exact bytes, and
  // it is signed last, over both.
  const auto manifest = origin.write(
      "manifest.json", signer_.signed_manifest(update::testing::one_package_manifest(
                           package.string(), update::testing::sha256_hex(package_bytes))));
  // The spaces around the path must be trimmed before it is used as a source.
  AppFixture fixture = make(" " + manifest.string() + " ");
  auto launcher = std::make_shared<RecordingLauncher>();
  fixture.state().update_launcher = launcher;

  auto check = fixture.call("check_for_updates");
  ASSERT_TRUE(check.reply.ok) << check.reply.error;
  EXPECT_EQ(check.reply.result_json,
            R"({"updateAvailable":true,"currentVersion":"0.1.0","latestVersion":"0.2.0",)"
            R"("channel":"stable","packageKind":"exe","verified":true,"detail":"0.1.0 → 0.2.0"})");

  auto download = fixture.call("download_and_verify_update");
  ASSERT_TRUE(download.reply.ok) << download.reply.error;
  // "d" is the data folder the fixture gives the state. The staged file keeps the package's own
  // file name.
  const std::filesystem::path staged =
      fixture.dir() / "d" / "updates" / "staging" / "tessary-setup.bin";
  EXPECT_EQ(download.reply.result_json, R"({"kind":"exe","ok":true,"path":")" + staged.string() +
                                            R"(","verified":true,"version":"0.2.0"})");
  EXPECT_EQ(ty::testing::read_file(staged), package_bytes);

  // Apply is given the staged copy, not the original, so the download has to come first.
  auto apply =
      fixture.call("apply_verified_update", R"({"packagePath":")" + staged.string() + R"("})");
  ASSERT_TRUE(apply.reply.ok) << apply.reply.error;
  // Only the start is compared, which leaves the command and its arguments open.
  EXPECT_TRUE(apply.reply.result_json.starts_with(R"({"kind":"linux-exe","command":")"))
      << apply.reply.result_json;
  ASSERT_EQ(launcher->launched().size(), 1u);
}

TEST_F(UpdateCommands, ATamperedManifestIsRefusedWithTheOneUserText) {
  ty::testing::TempDir origin;
  auto text =
      signer_.signed_manifest(update::testing::one_package_manifest("/x", std::string(64, 'a')));
  // Changed after signing and to the same length, so the JSON stays well formed and only the
  // signature no longer fits. If the version text were not found, replace() would throw and fail
  // the test.
  text.replace(text.find("0.2.0"), 5, "9.9.9");
  const auto manifest = origin.write("manifest.json", text);
  AppFixture fixture = make(manifest.string());
  CommandThreadLog log(fixture.state());
  EXPECT_EQ(fixture.call("check_for_updates").reply.error, kUpdateFailed);
  EXPECT_EQ(fixture.call("download_and_verify_update").reply.error, kUpdateFailed);
  EXPECT_NE(log.security().find("user-facing error mapped"), std::string::npos);
  // The manifest's package is "/x", so a download that went ahead would have staged a file named
  // "x".
  EXPECT_FALSE(std::filesystem::exists(fixture.dir() / "d" / "updates" / "staging" / "x"));
}

}  // namespace
}  // namespace ty::desktop::app
