// Finding the local CA file and turning it into trust anchors.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ty/networking/tls_config.hpp"
#include "ty/testing/log_capture.hpp"
#include "ty/testing/temp_dir.hpp"
#include "ty/testing/tls_test_ca.hpp"

namespace ty::networking {
namespace {

using ty::testing::LogCapture;
using ty::testing::TempDir;
using ty::testing::write_file;

// A working directory "work" inside a temporary directory, so that the
// fallback "../certs/local.crt" stays inside the temporary directory too.
class LocalCaTest : public ::testing::Test {
 protected:
  // The directory must exist even when it is empty, because opening "work/../certs/local.crt" has
  // to pass through it.
  LocalCaTest() { std::filesystem::create_directories(work()); }

  std::filesystem::path work() const { return root_.path() / "work"; }
  // Without an argument there is no environment file, so the search goes straight to the fallback
  // paths.
  LocalCaSources sources(std::optional<std::string> env = std::nullopt) const {
    return LocalCaSources{std::move(env), work()};
  }
  // Setting the mode after writing makes it exact whatever the umask is. The default 0644
  // satisfies the fallback rules.
  std::filesystem::path put(const std::filesystem::path& path, const std::string& text,
                            mode_t mode = 0644) const {
    write_file(path, text);
    ::chmod(path.c_str(), mode);
    return path;
  }

  TempDir root_;
  ty::testing::TestCertificateAuthority ca_;
};

// The search stops at the first file that can be read as UTF-8 text and does not ask whether it
// holds a certificate. The good fallback file is therefore ignored, and TlsConfig ends up with no
// extra anchor.
TEST_F(LocalCaTest, EnvironmentFileWinsEvenWithoutCertificate) {
  const auto env_file = put(root_.path() / "empty.pem", "no certificate here\n", 0666);
  put(work() / "server/certs/local.crt", ca_.certificate_pem());

  const auto found = load_local_ca(sources(env_file.string()));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, env_file);
  EXPECT_TRUE(found->from_environment);
  EXPECT_TRUE(TlsConfig(*found).extra_anchors().empty());
}

TEST_F(LocalCaTest, FallbackPathsAreTriedInOrder) {
  // This is the last path in the search order, so each file added later in the test sits ahead of
  // it and takes over.
  const auto parent = put(root_.path() / "certs/local.crt", "parent");
  // The byte 0xE9 opens a three-byte UTF-8 sequence that never continues, so the text is not
  // valid.
  const auto not_utf8 = put(root_.path() / "latin1.pem", "caf\xe9");

  // A missing or non-UTF-8 environment file leads on to the relative paths.
  for (const auto& env :
       {std::optional<std::string>((root_.path() / "missing.pem").string()),
        std::optional<std::string>(not_utf8.string()), std::optional<std::string>()}) {
    auto found = load_local_ca(sources(env));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->text, "parent");
    EXPECT_FALSE(found->from_environment);
  }

  put(work() / "certs/local.crt", "certs");
  EXPECT_EQ(load_local_ca(sources())->text, "certs");
  put(work() / "server/certs/local.crt", "server");
  EXPECT_EQ(load_local_ca(sources())->text, "server");

  std::filesystem::remove(parent);
  std::filesystem::remove(work() / "certs/local.crt");
  std::filesystem::remove(work() / "server/certs/local.crt");
  EXPECT_FALSE(load_local_ca(sources()));
}

// The test creates the files itself, so the owner is right throughout and the table varies the
// mode alone.
TEST_F(LocalCaTest, FallbackFileMustBePrivateRegularFileOfUserOrRoot) {
  struct Case {
    const char* name;
    mode_t mode;
    bool accepted;
  };
  // Only the write bits for group and others matter: 0664 has 0020 set and 0646 has 0002, while
  // 0644 has neither.
  const Case cases[] = {
      {"owner only", 0600, true},       {"readable by all", 0644, true},
      {"group-writable", 0664, false},  {"other-writable", 0646, false},
      {"writable by all", 0666, false},
  };
  const auto path = work() / "certs/local.crt";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(path, "pem", c.mode);
    EXPECT_EQ(load_local_ca(sources()).has_value(), c.accepted);
  }

  // A symbolic link is refused even when its target would be accepted, and a
  // refused file lets the search go on to the next path.
  std::filesystem::remove(path);
  // The target has an acceptable mode, so the link itself is the only ground for refusal.
  const auto target = put(root_.path() / "target.crt", "pem", 0644);
  std::filesystem::create_symlink(target, path);
  EXPECT_FALSE(load_local_ca(sources()));
  put(root_.path() / "certs/local.crt", "next", 0644);
  EXPECT_EQ(load_local_ca(sources())->text, "next");
  // With this file left in place, the directory check below would find it and succeed.
  std::filesystem::remove(root_.path() / "certs/local.crt");

  // A directory in place of the file.
  std::filesystem::remove(path);
  // A directory can be opened for reading, so it is the file type check after opening that turns
  // it down.
  std::filesystem::create_directories(path);
  EXPECT_FALSE(load_local_ca(sources()));
  std::filesystem::remove(path);

  // The environment file is the user's own choice: no ownership rules.
  const auto loose = put(root_.path() / "loose.pem", "pem", 0666);
  // The same mode 0666 was refused for a fallback file in the table above.
  EXPECT_TRUE(load_local_ca(sources(loose.string())));
}

TEST_F(LocalCaTest, FallbackFileOwnedByAnotherUserIsRefusedAndLogged) {
  const auto path = put(work() / "server/certs/local.crt", "pem", 0644);
  // Giving a file away normally needs root rights, so the test is skipped for an ordinary user.
  if (::chown(path.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot change owner here";
  LogCapture logs;
  EXPECT_FALSE(load_local_ca(sources()));
  const std::string security = logs.security();
  EXPECT_NE(security.find("local CA file refused"), std::string::npos);
  EXPECT_NE(security.find("owned by another user"), std::string::npos);
  EXPECT_NE(security.find(path.string()), std::string::npos);
}

// Mixes two good certificates with a private key and two damaged sections. The good ones must both
// survive, in file order, whatever stands between them.
TEST_F(LocalCaTest, OnlyWellFormedCertificateSectionsBecomeAnchors) {
  ty::testing::TestCertificateAuthority second("Second Test CA");
  const std::string server_key = ca_.issue_server_certificate().private_key_pem;
  // Valid base64 whose content is not a certificate: the section is read, then dropped when
  // decoding fails.
  const std::string broken =
      "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
  // "@" is not a base64 character, so reading the section itself fails and the parser has to go on
  // to the next one.
  const std::string bad_base64 = "-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n";
  const std::string text = "leading text\n" + server_key + ca_.certificate_pem() + broken +
                           bad_base64 + second.certificate_pem();

  LogCapture logs;
  // The path is only a label here; the text is passed in directly and no such file is opened.
  const TlsConfig config(LocalCaFile{"/some/ca.pem", text, true});
  ASSERT_EQ(config.extra_anchors().size(), 2u);
  EXPECT_NE(config.extra_anchors()[0].subject.find("CN=Tessary Test CA"), std::string::npos);
  EXPECT_NE(config.extra_anchors()[1].subject.find("CN=Second Test CA"), std::string::npos);
  EXPECT_EQ(config.extra_anchors()[1].path, "/some/ca.pem");

  const std::string security = logs.security();
  EXPECT_NE(security.find("extra trusted CA certificate added"), std::string::npos);
  EXPECT_NE(security.find("/some/ca.pem"), std::string::npos);
  EXPECT_NE(security.find("CN=Second Test CA"), std::string::npos);
}

}  // namespace
}  // namespace ty::networking
