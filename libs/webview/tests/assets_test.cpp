/*
 * Checks the embedded asset table by looking files up by key, expanding them and comparing the
 * bytes with the fixture files on disk. The table is then probed with near-miss keys, which lookup
 * must not find, and with altered copies of one entry, which expansion must refuse. A last check
 * compares the stored size with the full size to show that compression took place.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "ty/webview/assets.hpp"

ty::webview::AssetTable fixture_assets();

namespace {

// A file that cannot be opened gives an empty vector, so a wrong path shows up as a byte mismatch
// and not as an open error.
std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EmbeddedAssets, EveryFileExpandsToItsOriginalBytes) {
  auto table = fixture_assets();
  struct Case {
    const char* key;
    const char* file;
    const char* mime;
  };
  for (const auto& c :
       {Case{"/index.html", "index.html", "text/html; charset=utf-8"},
        Case{"/assets/app.css", "assets/app.css", "text/css; charset=utf-8"},
        Case{"/assets/noise.bin", "assets/noise.bin", "application/octet-stream"}}) {
    const auto* asset = table.find(c.key);
    ASSERT_NE(asset, nullptr) << c.key;
    EXPECT_EQ(asset->mime_type, c.mime);
    auto original = read_file(std::string(TY_WEBVIEW_FIXTURES) + "/" + c.file);
    auto expanded = ty::webview::expand_asset(*asset);
    ASSERT_TRUE(expanded.has_value()) << c.key;
    EXPECT_EQ(*expanded, original) << c.key;
  }
  // Three different keys were found above, so a count of three leaves no room for an unlisted
  // entry.
  EXPECT_EQ(table.entries().size(), 3u);
}

TEST(EmbeddedAssets, OnlyExactKeysAreFound) {
  auto table = fixture_assets();
  for (const char* path : {"/", "index.html", "/INDEX.HTML", "/index.html/", "/assets/",
                           "/assets/../index.html", "/missing.js"}) {
    EXPECT_EQ(table.find(path), nullptr) << path;
  }
}

TEST(EmbeddedAssets, CutOrMismatchedDataIsRefused) {
  auto table = fixture_assets();
  const auto* html = table.find("/index.html");
  ASSERT_NE(html, nullptr);

  // Brotli carries no checksum, so a cut stream is the damage it can see.
  ty::webview::Asset broken = *html;
  // Keeps the leading half of the stream while size still states the full length; 1000 compressed
  // bytes would become 500.
  broken.compressed = html->compressed.first(html->compressed.size() / 2);
  EXPECT_FALSE(ty::webview::expand_asset(broken).has_value());

  ty::webview::Asset shorter = *html;
  shorter.size -= 1;  // the stream is one byte longer than recorded
  EXPECT_FALSE(ty::webview::expand_asset(shorter).has_value());

  ty::webview::Asset longer = *html;
  longer.size += 1;
  EXPECT_FALSE(ty::webview::expand_asset(longer).has_value());
}

TEST(EmbeddedAssets, TextFilesShrink) {
  // Brotli must actually be applied, not just a copy stored.
  auto table = fixture_assets();
  const auto* html = table.find("/index.html");
  ASSERT_NE(html, nullptr);
  EXPECT_LT(html->compressed.size(), html->size);
}

}  // namespace
