// Check, download and install against a loopback HTTPS server with a CA made
// for the run: redirects, size limits, error answers, digest mismatches and
// a package swapped after the check.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "signing.hpp"
#include "ty/networking/tls_config.hpp"
#include "ty/testing/temp_dir.hpp"
#include "ty/testing/tls_test_ca.hpp"
#include "ty/testing/tls_test_server.hpp"
#include "ty/update/check.hpp"
#include "ty/update/download.hpp"
#include "ty/update/install.hpp"

namespace ty::update {
namespace {

namespace fs = std::filesystem;
using ty::testing::TempDir;
using ty::testing::TestAction;
using ty::testing::TestReply;
using ty::testing::TlsTestServer;
using ty::update::testing::TestSigner;

class RecordingLauncher final : public ProcessLauncher {
 public:
  std::expected<void, std::error_code> launch_detached(
      const fs::path& program, std::span<const std::string> args) const override {
    std::lock_guard lock(mutex_);
    calls_.push_back({program, std::vector<std::string>(args.begin(), args.end())});
    return {};
  }
  std::vector<std::pair<fs::path, std::vector<std::string>>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::pair<fs::path, std::vector<std::string>>> calls_;
};

TestAction redirect_to(int status, std::string location) {
  TestAction action = TestAction::respond(status, "");
  action.reply.headers.push_back({"Location", std::move(location)});
  return action;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

std::string gzip(const std::string& bytes) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY),
            Z_OK);
  std::string out(deflateBound(&stream, bytes.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

TestAction gzipped(const std::string& bytes) {
  TestAction action = TestAction::respond(200, gzip(bytes));
  action.reply.headers.push_back({"Content-Encoding", "gzip"});
  return action;
}

const std::string kPackage = "#!/bin/sh\n# installer of version 0.2.0\nexit 0\n";

class UpdateFlowTest : public ::testing::Test {
 protected:
  UpdateFlowTest() : server_(ca_.issue_server_certificate()) {
    networking::LocalCaFile ca_file{ca_.certificate_path(), ca_.certificate_pem(), false};
    context_.fetcher = make_curl_fetcher(std::make_shared<const networking::TlsConfig>(ca_file));
  }

  std::string manifest_for(const std::string& package_url, const std::string& bytes = kPackage,
                           std::string_view kind = "exe") const {
    return signer_.signed_manifest(
        testing::one_package_manifest(package_url, testing::sha256_hex(bytes), "0.2.0", kind));
  }

  fs::path staging() const { return dir_.path() / "data" / "updates" / "staging"; }

  std::expected<StagedUpdate, UpdateError> download(const std::string& source) {
    return download_update(context_, source, signer_.public_key_hex(), "client",
                           UpdateChannel::Stable, staging());
  }

  ty::testing::TestCertificateAuthority ca_;
  TlsTestServer server_;
  TestSigner signer_;
  TempDir dir_;
  UpdateContext context_;
};

TEST_F(UpdateFlowTest, CheckDownloadAndInstallThroughRedirects) {
  const std::string manifest = manifest_for(server_.url("/pkg/tessary-setup.run"));
  // The check: the manifest is behind a redirect.
  server_.push(redirect_to(302, "/real/manifest.json"));
  server_.push(TestAction::respond(200, manifest));
  auto status = check_update(context_, server_.url("/manifest.json"), signer_.public_key_hex(),
                             "client", "0.1.0", UpdateChannel::Stable);
  ASSERT_TRUE(status) << debug_string(status.error());
  EXPECT_EQ(*status, (UpdateStatus{true, "0.1.0", "0.2.0", UpdateChannel::Stable, PackageKind::Exe,
                                   true, "0.1.0 \u2192 0.2.0"}));
  server_.push(TestAction::respond(200, manifest));
  auto current = check_update(context_, server_.url("/m"), signer_.public_key_hex(), "client",
                              "0.2", UpdateChannel::Stable);
  ASSERT_TRUE(current);
  EXPECT_FALSE(current->update_available);
  EXPECT_EQ(current->detail, "güncel");

  // The download: manifest, then the package behind a permanent redirect.
  server_.push(TestAction::respond(200, manifest));
  server_.push(redirect_to(301, server_.url("/cdn/tessary-setup.run", "127.0.0.1")));
  server_.push(TestAction::respond(200, kPackage));
  std::vector<DownloadProgress> progress;
  context_.on_progress = [&](const DownloadProgress& p) { progress.push_back(p); };
  auto staged = download(server_.url("/manifest.json"));
  ASSERT_TRUE(staged) << debug_string(staged.error());
  EXPECT_EQ(staged->path, staging() / "tessary-setup.run");
  EXPECT_EQ(ty::testing::read_file(staged->path), kPackage);
  EXPECT_EQ(names_in(staging()), std::vector<std::string>{"tessary-setup.run"});
  struct stat info {};
  ASSERT_EQ(::stat(staging().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().received, kPackage.size());
  EXPECT_EQ(progress.back().announced_total, kPackage.size());

  // The install: the manifest once more, then a private copy is started.
  server_.push(TestAction::respond(200, manifest));
  RecordingLauncher launcher;
  auto plan = install_verified_update(context_, server_.url("/manifest.json"),
                                      signer_.public_key_hex(), "client", UpdateChannel::Stable,
                                      "  " + staged->path.string() + "\n", staging(), launcher);
  ASSERT_TRUE(plan) << debug_string(plan.error());
  const auto calls = launcher.calls();
  ASSERT_EQ(calls.size(), 1u);
  const fs::path started = calls[0].first;
  EXPECT_NE(started, staged->path);
  EXPECT_EQ(started.parent_path().parent_path(), staging());
  EXPECT_EQ(started.filename(), "tessary-setup.run");
  EXPECT_EQ(ty::testing::read_file(started), kPackage);
  EXPECT_EQ(calls[0].second, (std::vector<std::string>{"/S", "/quiet"}));
  EXPECT_EQ(plan->command, started.string());
  EXPECT_EQ(plan->package_path, started.string());
  ASSERT_EQ(::stat(started.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(started.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(UpdateFlowTest, FailedFetchesLeaveNoFileAndNoSecretInTheError) {
  const std::string manifest = manifest_for(server_.url("/pkg/setup.run"));
  const std::string secret_source =
      "https://user:pa55@localhost:" + std::to_string(server_.port()) + "/m.json?token=s3cret";

  // The manifest answers 404.
  server_.push(TestAction::respond(404, "not here"));
  auto missing = check_update(context_, secret_source, signer_.public_key_hex(), "client", "0.1.0",
                              UpdateChannel::Stable);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), UpdateErrorKind::Network);
  EXPECT_NE(missing.error().text().find("404"), std::string::npos) << missing.error().text();
  for (const char* secret : {"s3cret", "pa55", "user"}) {
    EXPECT_EQ(to_string(missing.error()).find(secret), std::string::npos) << secret;
  }

  struct Case {
    const char* name;
    std::vector<TestAction> package_actions;
    UpdateErrorKind kind;
  };
  std::vector<Case> cases;
  cases.push_back({"package 404", {TestAction::respond(404, "gone")}, UpdateErrorKind::Network});
  cases.push_back({"package over the size limit",
                   {TestAction::respond(200, std::string(5000, 'x'))},
                   UpdateErrorKind::Network});
  cases.push_back({"other bytes than signed",
                   {TestAction::respond(200, kPackage + "tampered")},
                   UpdateErrorKind::HashMismatch});
  cases.push_back({"empty body", {TestAction::respond(200, "")}, UpdateErrorKind::HashMismatch});
  std::vector<TestAction> loop;
  for (int i = 0; i < 6; ++i) loop.push_back(redirect_to(302, "/pkg/again" + std::to_string(i)));
  cases.push_back({"too many redirects", loop, UpdateErrorKind::Network});
  // Refused before any connection is made.
  cases.push_back({"redirect to plain http elsewhere",
                   {redirect_to(302, "http://updates.example/setup.run")},
                   UpdateErrorKind::Network});

  context_.limits.package_max_bytes = 1000;
  for (const Case& c : cases) {
    server_.push(TestAction::respond(200, manifest));
    for (const TestAction& action : c.package_actions) server_.push(action);
    auto staged = download(server_.url("/m.json"));
    ASSERT_FALSE(staged) << c.name;
    EXPECT_EQ(staged.error().kind(), c.kind) << c.name << ": " << debug_string(staged.error());
    EXPECT_TRUE(names_in(staging()).empty()) << c.name;
  }
  const auto oversize = [&] {
    server_.push(TestAction::respond(200, manifest));
    server_.push(TestAction::respond(200, std::string(1001, 'x')));
    return download(server_.url("/m.json"));
  }();
  EXPECT_NE(oversize.error().text().find("larger than 1000 bytes"), std::string::npos);

  // A server that goes silent is given up on after the read time-out.
  context_.limits.package_read_timeout = std::chrono::milliseconds(300);
  server_.push(TestAction::respond(200, manifest));
  server_.push(TestAction::hang());
  const auto silent = download(server_.url("/m.json"));
  ASSERT_FALSE(silent);
  EXPECT_NE(silent.error().text().find("no data for 300 ms"), std::string::npos)
      << silent.error().text();
  EXPECT_TRUE(names_in(staging()).empty());

  // A manifest over its limit is not read at all.
  context_.limits.manifest_max_bytes = 100;
  server_.push(TestAction::respond(200, manifest));
  EXPECT_EQ(download(server_.url("/m.json")).error().kind(), UpdateErrorKind::Network);
}

TEST_F(UpdateFlowTest, CompressedBodiesAreDecodedAndTheLimitCountsDecodedBytes) {
  const std::string large(200'000, 'z');
  const std::string manifest = manifest_for(server_.url("/pkg/setup.run"), large);
  server_.push(gzipped(manifest));
  server_.push(gzipped(large));
  auto staged = download(server_.url("/m"));
  ASSERT_TRUE(staged) << debug_string(staged.error());
  EXPECT_EQ(ty::testing::read_file(staged->path), large);
  EXPECT_EQ(server_.requests().back().headers["accept-encoding"], "gzip");

  // A small compressed body that inflates past the limit is cut off.
  context_.limits.package_max_bytes = 100'000;
  const TestAction bomb = gzipped(large);
  ASSERT_LT(bomb.reply.body.size(), 1000u);
  server_.push(gzipped(manifest));
  server_.push(bomb);
  auto refused = download(server_.url("/m"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("larger than 100000 bytes"), std::string::npos);
  EXPECT_EQ(names_in(staging()), std::vector<std::string>{"setup.run"});
}

TEST_F(UpdateFlowTest, PackageSwappedAfterTheCheckIsNeverStarted) {
  const std::string manifest = manifest_for(server_.url("/pkg/setup.run"));
  server_.push(TestAction::respond(200, manifest));
  ASSERT_TRUE(check_update(context_, server_.url("/m"), signer_.public_key_hex(), "client", "0.1.0",
                           UpdateChannel::Stable));
  // The server now hands out something else under the same name.
  server_.push(TestAction::respond(200, manifest));
  server_.push(TestAction::respond(200, "#!/bin/sh\nrm -rf ~\n"));
  EXPECT_EQ(download(server_.url("/m")).error(), UpdateError::hash_mismatch());
  EXPECT_TRUE(names_in(staging()).empty());

  // A good download, then the staged file is changed on disk before install.
  server_.push(TestAction::respond(200, manifest));
  server_.push(TestAction::respond(200, kPackage));
  auto staged = download(server_.url("/m"));
  ASSERT_TRUE(staged) << debug_string(staged.error());
  ty::testing::write_file(staged->path, "#!/bin/sh\necho swapped\n");
  server_.push(TestAction::respond(200, manifest));
  RecordingLauncher launcher;
  auto plan =
      install_verified_update(context_, server_.url("/m"), signer_.public_key_hex(), "client",
                              UpdateChannel::Stable, staged->path.string(), staging(), launcher);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(), UpdateError::hash_mismatch());
  EXPECT_TRUE(launcher.calls().empty());
  // The refused private copy is gone; only the staged file remains.
  EXPECT_EQ(names_in(staging()), std::vector<std::string>{"setup.run"});
}

TEST_F(UpdateFlowTest, SourcesThatAreRefused) {
  auto check = [&](const std::string& source) {
    return check_update(context_, source, signer_.public_key_hex(), "client", "0.1.0",
                        UpdateChannel::Stable);
  };
  const std::vector<std::pair<std::string, UpdateError>> cases = {
      {"   ", UpdateError::config(ConfigProblem::EmptySource)},
      {"http://updates.example/m.json", UpdateError::config(ConfigProblem::PlainHttpSource)},
      {"config/update/manifest.json", UpdateError::config(ConfigProblem::RelativeSource)},
      // A scheme in capitals is not a web address, and then a relative path.
      {"HTTPS://localhost/m.json", UpdateError::config(ConfigProblem::RelativeSource)},
  };
  for (const auto& [source, error] : cases) EXPECT_EQ(check(source).error(), error) << source;
  EXPECT_EQ(check((dir_.path() / "absent.json").string()).error().io_failure().kind,
            IoErrorKind::NotFound);
  EXPECT_EQ(server_.request_count(), 0u);

  // A server whose certificate chains to no trusted root.
  UpdateContext public_roots;
  public_roots.fetcher = make_curl_fetcher(std::make_shared<const networking::TlsConfig>());
  server_.push(TestAction::respond(200, "{}"));
  auto untrusted = check_update(public_roots, server_.url("/m"), signer_.public_key_hex(), "client",
                                "0.1.0", UpdateChannel::Stable);
  EXPECT_EQ(untrusted.error().kind(), UpdateErrorKind::Network);
}

TEST_F(UpdateFlowTest, PlainHttpOnLoopbackAndFileSources) {
  auto plain = TlsTestServer::plain_http();
  const fs::path local_package = dir_.write("builds/setup.run", kPackage);
  const std::string manifest = manifest_for(local_package.string());

  // Over plain http on loopback the body is taken exactly as sent: a
  // byte-order mark makes it unreadable.
  plain->push(TestAction::respond(200, manifest));
  auto staged = download(plain->url("/m.json", "127.0.0.1"));
  ASSERT_TRUE(staged) << debug_string(staged.error());
  EXPECT_EQ(ty::testing::read_file(staged->path), kPackage);
  plain->push(TestAction::respond(200, "\xEF\xBB\xBF" + manifest));
  EXPECT_EQ(download(plain->url("/m.json", "127.0.0.1")).error(), UpdateError::invalid_json());
  plain->push(TestAction::respond(200, "\xff"));
  EXPECT_EQ(download(plain->url("/m.json", "127.0.0.1")).error().kind(), UpdateErrorKind::Network);

  // From a file the mark is dropped.
  const fs::path manifest_file = dir_.write("manifest.json", "\xEF\xBB\xBF" + manifest);
  auto from_file = check_update(context_, "  " + manifest_file.string() + " ",
                                signer_.public_key_hex(), "client", "0.1.0", UpdateChannel::Stable);
  ASSERT_TRUE(from_file) << debug_string(from_file.error());
  EXPECT_TRUE(from_file->update_available);
  EXPECT_EQ(check_update(context_, manifest_file.string(), signer_.public_key_hex(), "client",
                         "0.1.0", UpdateChannel::Beta)
                .error(),
            UpdateError::no_package());
}

TEST_F(UpdateFlowTest, InstallRefusals) {
  const fs::path package_file = dir_.write("setup.run", kPackage);
  const fs::path exe_manifest = dir_.write("exe.json", manifest_for("https://h/setup.run"));
  const fs::path dmg_manifest =
      dir_.write("dmg.json", manifest_for("https://h/setup.run", kPackage, "dmg"));
  const fs::path link = dir_.path() / "link.run";
  fs::create_symlink(package_file, link);
  RecordingLauncher launcher;
  auto install = [&](const fs::path& manifest, const std::string& path) {
    return install_verified_update(context_, manifest.string(), signer_.public_key_hex(), "client",
                                   UpdateChannel::Stable, path, staging(), launcher);
  };
  const UpdateError missing = UpdateError::io_custom(IoErrorKind::NotFound, "paket dosyası yok");
  EXPECT_EQ(install(exe_manifest, "  ").error(), missing);
  EXPECT_EQ(install(exe_manifest, dir_.path().string()).error(), missing);
  EXPECT_EQ(install(exe_manifest, (dir_.path() / "nope").string()).error(), missing);
  EXPECT_EQ(install(dmg_manifest, package_file.string()).error(),
            UpdateError::unsupported_platform());
  auto linked = install(exe_manifest, link.string());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().io_failure().kind, IoErrorKind::FilesystemLoop);
  EXPECT_TRUE(launcher.calls().empty());

  auto plan = install(exe_manifest, package_file.string());
  ASSERT_TRUE(plan) << debug_string(plan.error());
  EXPECT_EQ(launcher.calls().size(), 1u);
}

TEST(FetchRefusal, OnlyHttpsAndLoopbackHttpMayBeFetched) {
  const std::vector<std::pair<std::string, std::optional<FetchRefusal>>> cases = {
      {"https://updates.example/m.json", std::nullopt},
      {"http://127.0.0.1:8080/m.json", std::nullopt},
      {"http://localhost/m.json", std::nullopt},
      {"http://updates.example/m.json", FetchRefusal::PlainHttp},
      {"ftp://updates.example/m.json", FetchRefusal::UnsupportedScheme},
      {"not a url", FetchRefusal::UnusableUrl},
  };
  for (const auto& [url, refusal] : cases) EXPECT_EQ(fetch_refusal(url), refusal) << url;
  EXPECT_EQ(fetch_refusal_text(FetchRefusal::PlainHttp),
            "plain http is allowed only for loopback hosts");
}

}  // namespace
}  // namespace ty::update
