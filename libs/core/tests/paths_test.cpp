/*
 * Checks how the application's folders are laid out and created, both under a folder passed in and
 * under one found through the environment. The tests work on real directories inside a temporary
 * folder, so modes and leftovers can be read back from disk. The environment test changes
 * process-wide variables through a scope guard, so nothing else in the process should be using
 * them meanwhile.
 */
#include "ty/core/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include "ty/testing/temp_dir.hpp"

namespace ty::core {
namespace {

using ty::testing::TempDir;

// The 07777 mask drops the file type but keeps setuid, setgid and sticky, so a comparison with
// 0700 also fails on a stray special bit. If stat fails, the zeroed struct makes the result 0.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied because the pointer from getenv may go stale once setenv or unsetenv
    // runs.
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  // Just the pointer is kept, so the name must outlive the object; the callers here pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(AppPaths, RoleTreesUnderTheRoamingFolder) {
  TempDir roaming;
  auto client = app_paths_under(roaming.path(), false);
  auto viewer = app_paths_under(roaming.path(), true);
  ASSERT_TRUE(client.has_value() && viewer.has_value());

  const auto client_base = roaming.path() / "tessary" / "Tessary Client";
  EXPECT_EQ(client->data_dir, client_base / "data");
  EXPECT_EQ(client->config_dir, client_base / "config");
  EXPECT_EQ(client->logs_dir, client_base / "data" / "logs");
  EXPECT_EQ(viewer->config_dir, roaming.path() / "tessary" / "Tessary Viewer" / "config");

  // Parent folders count too: with a usual umask of 022, default creation would leave them at 0755
  // and fail here.
  for (const auto& dir : {client_base.parent_path(), client_base, client->data_dir,
                          client->config_dir, client->logs_dir, viewer->logs_dir}) {
    EXPECT_TRUE(std::filesystem::is_directory(dir)) << dir;
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  }

  EXPECT_EQ(identity_path(*client), client->data_dir / "device-identity.json");
  EXPECT_EQ(viewer_book_path(*client), client->data_dir / "viewer-book.json");
  EXPECT_EQ(config_path(*client), client->config_dir / "app.toml");
  EXPECT_EQ(branding_path(*client), client->config_dir / "branding.json");

  // A second start finds everything in place.
  EXPECT_TRUE(app_paths_under(roaming.path(), false).has_value());
}

TEST(AppPaths, APlainFileWhereDataShouldBeStopsAtData) {
  TempDir roaming;
  const auto base = roaming.path() / "tessary" / "Tessary Client";
  std::filesystem::create_directories(base);
  roaming.write("tessary/Tessary Client/data", "not a directory");

  auto paths = app_paths_under(roaming.path(), false);
  ASSERT_FALSE(paths.has_value());
  EXPECT_EQ(paths.error().kind(), CoreError::Kind::LogDirectory);
  EXPECT_EQ(paths.error().path(), base / "data");
  EXPECT_EQ(to_string(paths.error()),
            "log directory " + (base / "data").string() + ": Not a directory");
  // The absent config folder shows that the call stopped at data instead of carrying on.
  EXPECT_FALSE(std::filesystem::exists(base / "config"));
}

TEST(AppPaths, RoamingFolderFollowsXdgDataHome) {
  TempDir home;
  // Guards unwind in reverse order, so HOME is restored before the temporary folder is deleted.
  ScopedEnv set_home("HOME", home.path().c_str());
  ScopedEnv no_cache("XDG_CACHE_HOME", nullptr);
  {
    const auto data_home = home.path() / "xdg-data";
    ScopedEnv xdg("XDG_DATA_HOME", data_home.c_str());
    auto paths = app_paths_new(true);
    ASSERT_TRUE(paths.has_value()) << to_string(paths.error());
    EXPECT_EQ(paths->data_dir, data_home / "tessary" / "Tessary Viewer" / "data");
  }
  {
    // A relative XDG_DATA_HOME is ignored, as the base directory rules ask.
    ScopedEnv xdg("XDG_DATA_HOME", "relative/dir");
    auto paths = app_paths_new(false);
    ASSERT_TRUE(paths.has_value()) << to_string(paths.error());
    EXPECT_EQ(paths->config_dir,
              home.path() / ".local" / "share" / "tessary" / "Tessary Client" / "config");
  }
}

}  // namespace
}  // namespace ty::core
