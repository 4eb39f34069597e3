// Version comparison, channel setting, package choice, install plans and
// staged file names.
#include <gtest/gtest.h>

#include "ty/update/check.hpp"
#include "ty/update/download.hpp"
#include "ty/update/install.hpp"
#include "ty/update/version.hpp"

namespace ty::update {
namespace {

TEST(Version, ComparesNumbersNotText) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  const Case cases[] = {
      {"0.1", "0.1.0", false},
      {"0.1.0.0", "0.1.0", false},
      {"0.1.0", "0.1.0", false},
      {"0.2.0", "0.1.0", true},
      {"1.10.0", "1.9.9", true},
      {"1.9.9", "1.10.0", false},
      {"2.0.0-rc1", "1.99.99", true},
      {"2.0.0-rc1", "2.0.0", false},
      {"release-2.0.1", "0.1.0", false},  // parsed as 0.1.0
      {" 0.2.0 ", "0.1.0", true},
      {"999999999999999999999.5", "4.0.0", true},  // 21 digits skipped: 5.0.0
      {"18446744073709551615.0.0", "18446744073709551614.9.9", true},
      {"", "0.0.0", false},
      {"abc", "0.0.1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_newer_version(c.candidate, c.current), c.newer)
        << c.candidate << " vs " << c.current;
  }
  // The number inside the first part does not count because that part starts with a letter. In the
  // next check the fourth number is dropped.
  EXPECT_EQ(parse_version("release-2.0.1"), (VersionTriple{0, 1, 0}));
  EXPECT_EQ(parse_version("1.2.3.4"), (VersionTriple{1, 2, 3}));
}

// Despite its name, the function returns a channel. Unlike channel_from_name it ignores case and
// has no failure result: anything but the exact word, including one with a space around it, means
// Stable.
TEST(Channel, OnlyBetaInAnyCaseIsBeta) {
  for (const char* text : {"beta", "BETA", "bEtA"})
    EXPECT_EQ(is_beta_channel(text), UpdateChannel::Beta);
  for (const char* text : {"", "stable", " beta", "beta ", "beta2", "bet"}) {
    EXPECT_EQ(is_beta_channel(text), UpdateChannel::Stable) << text;
  }
}

// Builds a package with a fixed URL and a fixed hash of 64 digits, the length of a SHA-256 in hex.
// The tests below vary and check only the other fields.
UpdatePackage package(std::string platform, std::string version,
                      PackageKind kind = PackageKind::Exe) {
  return {std::move(platform), std::move(version), kind, "https://u/p", std::string(64, '0')};
}

TEST(PackageChoice, FirstMatchingPlatformOfTheRightAppAndChannel) {
  UpdateManifest manifest;
  manifest.app = "CLIENT";
  manifest.channel = UpdateChannel::Stable;
  manifest.packages = {package("windows", "9.0.0"), package("Linux", "1.0.0"),
                       package("linux", "2.0.0")};
  // The manifest says CLIENT and Linux while the request is in lower case, so a match here shows
  // that case is ignored for both app and platform.
  auto chosen = find_package(manifest, "client", UpdateChannel::Stable, "linux");
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->version, "1.0.0");  // the first, though the second is newer
  EXPECT_EQ(find_package(manifest, "client", UpdateChannel::Stable, "WINDOWS")->version, "9.0.0");
  // Each of these four requests differs from the successful one in a single argument. The name
  // clients also shows that the app must match in full, not just by its beginning.
  EXPECT_FALSE(find_package(manifest, "viewer", UpdateChannel::Stable, "linux"));
  EXPECT_FALSE(find_package(manifest, "clients", UpdateChannel::Stable, "linux"));
  EXPECT_FALSE(find_package(manifest, "client", UpdateChannel::Beta, "linux"));
  EXPECT_FALSE(find_package(manifest, "client", UpdateChannel::Stable, "macos"));
  manifest.packages.clear();
  EXPECT_FALSE(find_package(manifest, "client", UpdateChannel::Stable, "linux"));
}

// The expected plans are those of a Linux build. The package platform is linux throughout, so the
// package kind alone decides between a runnable plan and an unsupported one.
TEST(InstallPlan, ByKindOnThisPlatform) {
  const std::filesystem::path file = "/staging/install-x/setup";
  const InstallPlan exe = install_plan(package("linux", "1", PackageKind::Exe), file);
  EXPECT_EQ(exe, (InstallPlan{"linux-exe",
                              file.string(),
                              {"/S", "/quiet"},
                              file.string(),
                              "Linux executable installer"}));
  // A kind that cannot run here still yields a plan rather than an error: the command and
  // arguments are empty, but the file path is kept.
  for (PackageKind kind : {PackageKind::Nsis, PackageKind::Dmg, PackageKind::Pkg}) {
    const InstallPlan plan = install_plan(package("linux", "1", kind), file);
    EXPECT_EQ(plan, (InstallPlan{"unsupported",
                                 "",
                                 {},
                                 file.string(),
                                 "Bu paket bu işletim sisteminde çalıştırılamaz"}));
  }
}

// The name is what follows the last slash or backslash, with characters such as ?, :, <, >, | and
// * replaced by underscores and dots stripped from both ends. When nothing is left, as for a URL
// ending in a slash or in two dots, the name becomes update.bin.
TEST(StagedFileName, LastSegmentCleaned) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://h/dl/setup-1.2.run", "setup-1.2.run"},
      {"https://h/dl/", "update.bin"},
      {"C:\\builds\\out\\Setup.exe", "Setup.exe"},
      {"https://h/dl/..", "update.bin"},
      {"https://h/dl/...hidden...", "hidden"},
      {"https://h/a?b=c:d", "a_b=c_d"},  // a query stays part of the last segment
      {"setup.run", "setup.run"},
      {"https://h/x/a<b>|c*.run", "a_b__c_.run"},
  };
  for (const auto& [url, name] : cases) EXPECT_EQ(staged_file_name(url), name) << url;
  // A segment of 200 letters is cut to 180 characters.
  EXPECT_EQ(staged_file_name("https://h/" + std::string(200, 'n')).size(), 180U);
  EXPECT_EQ(staging_dir("/data"), std::filesystem::path("/data/updates/staging"));
}

}  // namespace
}  // namespace ty::update
