/*
 * Runs read_local_dir on real temporary folders and checks the listing it returns: order, cut-off,
 * parent, and the error text that stands in for an exception. A blank path selects the starting
 * list instead, built from the home folder and mount table given in RootSources. Sorting and
 * comparing are also called directly with made-up entries, because the order in which a real
 * folder yields equal names is not under the test's control.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "ty/desktop/files/dir_listing.hpp"
#include "ty/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ty::desktop::files;

// Keeps the listing's order, so one comparison checks both content and sorting.
std::vector<std::string> names(const DirListing& listing) {
  std::vector<std::string> out;
  for (const auto& entry : listing.entries) out.push_back(entry.name);
  return out;
}

TEST(DirListing, CutsAt1500EntriesOfTheEnumeration) {
  // Both sides of the limit: 1500 files fit exactly and are not marked as cut, while 1501 also
  // give 1500 entries but set truncated.
  for (const std::size_t count : {std::size_t{1500}, std::size_t{1501}}) {
    ty::testing::TempDir dir;
    for (std::size_t i = 0; i < count; ++i)
      ty::testing::write_file(dir.path() / ("f" + std::to_string(i)), "");
    const DirListing listing = read_local_dir(dir.path().string(), {});
    EXPECT_EQ(listing.entries.size(), 1500u);
    EXPECT_EQ(listing.truncated, count > 1500);
    EXPECT_EQ(listing.error, std::nullopt);
  }
}

TEST(DirListing, FoldersFirstThenNamesInRootLocaleLowerCase) {
  ty::testing::TempDir dir;
  // "Ilık" lowers to "ilık"; against "ilk" the third letter decides, k being 6B and ı starting
  // with C4, so ilk comes first. Çay (C3 A7), éclair (C3 A9) and ısı (C4 B1) follow the ASCII
  // names in byte order.
  for (const char* name :
       {"b", "Zeytin", "ısı", "İzmir", "Ilık", "ilk", "Çay", "cam", "éclair", "Eski"})
    ty::testing::write_file(dir.path() / name, "x");
  // Created after the files, yet expected first.
  fs::create_directory(dir.path() / "z");
  fs::create_directory(dir.path() / "Ä");
  const DirListing listing = read_local_dir(dir.path().string(), {});
  // "I" lowers to "i" (not the Turkish dotless one), so Ilık sits beside ilk;
  // letters beyond ASCII follow by their UTF-8 bytes.
  EXPECT_EQ(names(listing), (std::vector<std::string>{"z", "Ä", "b", "cam", "Eski", "ilk", "Ilık",
                                                      "İzmir", "Zeytin", "Çay", "éclair", "ısı"}));
  EXPECT_TRUE(listing.entries[0].is_dir);
  // A folder reports size 0, whatever the file system says about it.
  EXPECT_EQ(listing.entries[0].size, 0u);
  EXPECT_EQ(listing.entries[2].size, 1u);
  // The bound only fits milliseconds; a time in seconds would be a thousand times too small.
  EXPECT_GT(listing.entries[2].modified_ms, 1'600'000'000'000u);
  EXPECT_EQ(listing.entries[2].path, (dir.path() / "b").string());
}

TEST(DirListing, EqualNamesKeepTheirOrder) {
  // "A" and "a" are equal once lowered, so the sort has to be stable to keep A ahead. The folder z
  // leads in spite of its name.
  std::vector<DirEntry> entries = {{"b", "", false, 0, 0},
                                   {"A", "", false, 0, 1},
                                   {"a", "", false, 0, 2},
                                   {"z", "", true, 0, 3}};
  sort_dir_entries(entries);
  EXPECT_EQ(entries[0].name, "z");
  EXPECT_EQ(entries[1].name, "A");
  EXPECT_EQ(entries[2].name, "a");
  EXPECT_EQ(entries[3].name, "b");
  EXPECT_TRUE(compare_dir_entries({"Ilık", "", false, 0, 0}, {"ısı", "", false, 0, 0}));
  // Equal names compare as not less, in this direction too, as a sort's ordering requires.
  EXPECT_FALSE(compare_dir_entries({"A", "", false, 0, 0}, {"a", "", false, 0, 0}));
}

TEST(DirListing, LinksAreListedAsTheLinksThemselves) {
  ty::testing::TempDir dir;
  fs::create_directory(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link-to-folder");
  fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");
  // Entries are never opened: one that nobody may read is listed all the same.
  ty::testing::write_file(dir.path() / "sealed", "12345");
  ::chmod((dir.path() / "sealed").c_str(), 0);
  // The trailing slash is given on purpose: the path in the result comes back without it.
  const DirListing listing = read_local_dir(dir.path().string() + "/", {});
  EXPECT_EQ(names(listing),
            (std::vector<std::string>{"real", "dangling", "link-to-folder", "sealed"}));
  // The link points to a folder but counts as a non-folder, which is also why it sorts after
  // "dangling" and not beside "real".
  EXPECT_FALSE(listing.entries[2].is_dir);
  // The size comes from the metadata, which needs no read permission on the file itself.
  EXPECT_EQ(listing.entries[3].size, 5u);
  EXPECT_EQ(listing.path, dir.path().string());
  EXPECT_EQ(listing.parent, dir.path().parent_path().string());
}

TEST(DirListing, FoldersThatCannotBeReadReportWhy) {
  ty::testing::TempDir dir;
  const DirListing missing = read_local_dir((dir.path() / "missing").string(), {});
  EXPECT_EQ(missing.error, "Bulunamadı.");
  EXPECT_TRUE(missing.entries.empty());
  EXPECT_EQ(missing.path, (dir.path() / "missing").string());
  // The parent is filled in even on failure, so a caller can still go up from a missing folder.
  EXPECT_EQ(missing.parent, dir.path().string());
  // A path to a plain file gets the same message as a missing one.
  EXPECT_EQ(read_local_dir(dir.write("file", "x").string(), {}).error, "Bulunamadı.");
  const DirListing root = read_local_dir("/", {});
  EXPECT_EQ(root.parent, std::nullopt);
  EXPECT_EQ(root.error, std::nullopt);

  // Permission bits do not stop root, so the locked folder would be readable. The skip comes this
  // late so that the checks above run for every user.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  fs::create_directory(dir.path() / "locked");
  ::chmod((dir.path() / "locked").c_str(), 0);
  EXPECT_EQ(read_local_dir((dir.path() / "locked").string(), {}).error, "Erişim izni yok.");
  ::chmod((dir.path() / "locked").c_str(), 0700);
}

TEST(DirListing, StartingListHasTheUsersFoldersThenTheFileSystems) {
  ty::testing::TempDir dir;
  const fs::path home = dir.path() / "ayse";
  fs::create_directories(home / "Desktop");
  fs::create_directories(home / "Downloads");
  // A file with the name of a user folder must not appear in the list.
  ty::testing::write_file(home / "Documents", "not a folder");
  // Mount tables write a space as octal \040, which has to be decoded to "USB Disk". The proc and
  // tmpfs lines must leave no entry, although /mnt/data below the tmpfs mount point stays.
  const fs::path table = dir.write("mounts",
                                   "/dev/vda / ext4 rw 0 0\n"
                                   "proc /proc proc rw 0 0\n"
                                   "/dev/sdb1 /media/ayse/USB\\040Disk vfat rw 0 0\n"
                                   "/dev/sdc1 /mnt/data ext4 rw 0 0\n"
                                   "/dev/sdd1 /run/media/ayse/CARD exfat rw 0 0\n"
                                   "tmpfs /mnt tmpfs rw 0 0\n");
  // Spaces alone count as no path. The mount points need not exist on the machine running the
  // test, as they are taken from the table.
  const DirListing listing = read_local_dir("  ", RootSources{home, table});
  EXPECT_EQ(listing.path, "");
  EXPECT_EQ(listing.parent, std::nullopt);
  EXPECT_FALSE(listing.truncated);
  EXPECT_EQ(names(listing),
            (std::vector<std::string>{"Desktop", "Downloads", "ayse", "/", "/media/ayse/USB Disk",
                                      "/mnt/data", "/run/media/ayse/CARD"}));
  for (const auto& entry : listing.entries) EXPECT_TRUE(entry.is_dir);
  EXPECT_EQ(listing.entries[0].path, (home / "Desktop").string());

  // Without a home folder or a readable table, "/" still remains, so the starting list is not
  // empty.
  const DirListing without_home =
      read_local_dir("", RootSources{std::nullopt, dir.path() / "no-table"});
  EXPECT_EQ(names(without_home), std::vector<std::string>{"/"});
}

}  // namespace
