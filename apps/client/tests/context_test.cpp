// The compiled-in application context: the six page files, the main window,
// the page's policy and the framework commands the windows may call.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "generated_context.hpp"

namespace {

using ty::client::embedded_assets;
using ty::client::generated_context;

// A failed expansion is recorded as a non-fatal failure naming the asset, and an empty string
// comes back, so the caller carries on and its own checks on the contents fail as well.
std::string expanded(const ty::webview::Asset& asset) {
  auto bytes = ty::webview::expand_asset(asset);
  EXPECT_TRUE(bytes.has_value()) << asset.path;
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Reads four bytes, most significant first; the caller must make sure at + 3 is inside the string.
// The cast to uint8_t comes first because char may be signed, and a byte of 0x80 or more would
// otherwise fill the upper bits with ones.
std::uint32_t big_endian(const std::string& bytes, std::size_t at) {
  return (std::uint32_t(std::uint8_t(bytes[at])) << 24) |
         (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) |
         std::uint32_t(std::uint8_t(bytes[at + 3]));
}

TEST(ClientContext, ServesExactlyTheSixPageFilesCompressed) {
  auto table = embedded_assets();
  std::set<std::string> paths;
  for (const auto& asset : table.entries()) {
    paths.insert(std::string(asset.path));
    // Strictly smaller, so an asset stored as it is, or one that grew under compression, fails
    // here.
    EXPECT_LT(asset.compressed.size(), asset.size) << asset.path;
    EXPECT_EQ(expanded(asset).size(), asset.size) << asset.path;
  }
  // Comparing whole sets catches a missing file as well as an extra one, and the order of the
  // table does not matter.
  EXPECT_EQ(paths, (std::set<std::string>{"/index.html", "/assets/index-DIEXwsk4.js",
                                          "/assets/index-D0QAKZj5.css", "/assets/tr-Dwf0I8fo.js",
                                          "/assets/en-BGYXEzu3.js", "/kavdo-mark.png"}));
  // Only the nine characters of the type itself are compared, so a charset parameter may follow.
  EXPECT_EQ(table.find("/index.html")->mime_type.substr(0, 9), "text/html");
  EXPECT_EQ(table.find("/kavdo-mark.png")->mime_type, "image/png");
  // Lookup is by the exact path: neither a shortened file name nor a bare folder prefix finds an
  // entry.
  EXPECT_EQ(table.find("/index.htm"), nullptr);
  EXPECT_EQ(table.find("/assets/"), nullptr);
}

TEST(ClientContext, PageShellLoadsTheScriptStylesheetAndIcon) {
  std::string html = expanded(*embedded_assets().find("/index.html"));
  // The script and stylesheet names repeat those in the path set of the first test; when the built
  // files are renamed, both places must change.
  for (const char* part :
       {"<html lang=\"tr\">", "charset=\"UTF-8\"", "<title>Kavdo — İstemci</title>",
        "type=\"module\" crossorigin src=\"/assets/index-DIEXwsk4.js\"",
        "href=\"/assets/index-D0QAKZj5.css\"", "href=\"/kavdo-mark.png\"",
        "<div id=\"app\"></div>"}) {
    EXPECT_NE(html.find(part), std::string::npos) << part;
  }
  // With no script-src in the policy, scripts fall under default-src 'self', which blocks inline
  // ones; an inline script in the shell would not run.
  EXPECT_EQ(html.find("<script>"), std::string::npos) << "the shell has no inline script";
}

TEST(ClientContext, BrandMarkIsA512By367RgbaPng) {
  std::string png = expanded(*embedded_assets().find("/kavdo-mark.png"));
  // 33 bytes are the 8-byte signature plus the whole IHDR chunk: 4 length, 4 type, 13 data and 4
  // checksum. The assertion must stop the test here, since the fixed offsets below would run past
  // a shorter string.
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  // The IHDR data starts at 8 + 4 + 4 = 16 with the width, and the height follows at 20. Bytes 00
  // 00 02 00 give 512, and 00 00 01 6F give 256 + 111 = 367.
  EXPECT_EQ(big_endian(png, 16), 512u);
  EXPECT_EQ(big_endian(png, 20), 367u);
  EXPECT_EQ(png[24], 8);  // bits per channel
  EXPECT_EQ(png[25], 6);  // RGBA
}

TEST(ClientContext, MainWindowIsFramelessMaximizedAndBounded) {
  auto context = generated_context(embedded_assets());
  EXPECT_EQ(context.identifier, "com.tessary.client");
  EXPECT_EQ(context.product_name, "Kavdo Client");
  EXPECT_EQ(context.version, "0.1.0");
  // Fatal on purpose: front() on an empty list is undefined.
  ASSERT_EQ(context.windows.size(), 1u);
  const auto& main = context.windows.front();
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "Kavdo — İstemci");
  EXPECT_EQ(main.width, 1100);
  EXPECT_EQ(main.height, 760);
  EXPECT_EQ(main.min_width, 400);
  EXPECT_EQ(main.min_height, 620);
  EXPECT_FALSE(main.x.has_value());
  EXPECT_TRUE(main.center && main.maximized && main.resizable && main.transparent && main.focused &&
              main.visible);
  EXPECT_FALSE(main.decorations || main.shadow || main.always_on_top);
}

TEST(ClientContext, PolicyKeepsThePageToItsOwnOrigin) {
  auto context = generated_context(embedded_assets());
  EXPECT_EQ(context.content_security_policy,
            "default-src 'self'; connect-src ipc:; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data:");
  // Scripts are governed by the default-src fallback; a script-src entry would replace it for
  // them.
  EXPECT_EQ(context.content_security_policy.find("script-src"), std::string::npos);
}

TEST(ClientContext, WindowsMayQueryAndUseTheTitleBarButNotReshapeWindows) {
  auto permissions = generated_context(embedded_assets()).permissions;
  for (const char* window : {"main", "chat"}) {
    for (const char* allowed :
         {"plugin:window|is_maximized", "plugin:window|minimize", "plugin:window|toggle_maximize",
          "plugin:window|close", "plugin:window|start_dragging",
          "plugin:window|internal_toggle_maximize", "plugin:window|set_title",
          "plugin:window|title", "plugin:event|listen", "plugin:event|unlisten"}) {
      EXPECT_TRUE(permissions.allows(window, allowed)) << window << ' ' << allowed;
    }
    // Permission goes by the exact command, so unminimize is refused although minimize is granted.
    for (const char* refused :
         {"plugin:window|set_size", "plugin:window|show", "plugin:window|hide",
          "plugin:window|unminimize", "plugin:window|create", "plugin:window|set_position",
          "plugin:window|destroy"}) {
      EXPECT_FALSE(permissions.allows(window, refused)) << window << ' ' << refused;
    }
  }
  // The grant is tied to the two window labels; a listed command is still refused to another
  // label.
  EXPECT_FALSE(permissions.allows("other", "plugin:window|minimize"));
}

}  // namespace
