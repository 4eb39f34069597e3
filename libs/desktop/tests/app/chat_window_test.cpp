// The chat window's placement and attributes.
#include <gtest/gtest.h>

#include "ty/desktop/app/chat_window.hpp"

namespace ty::desktop::app {
namespace {

// Checks where the chat window goes and how it is set up. The monitor's origin and size are
// divided by its scale, then the window's 360 by 480 and a margin of 12 are taken off the far
// corner: 1920 / 1.5 - 360 - 12 = 908.
TEST(ChatWindow, SitsTwelvePixelsFromTheMonitorsBottomRight) {
  struct Case {
    webview::Monitor monitor;
    double x;
    double y;
  };
  // Monitor c shows that the origin is scaled too: 1920 / 2 + 2560 / 2 - 372 = 1868. Monitor d
  // starts left of zero, so a negative x is valid.
  for (const Case& c : std::initializer_list<Case>{
           {{"a", 0, 0, 1920, 1080, 1.5}, 908, 228},
           {{"b", 0, 0, 1280, 800, 1.0}, 908, 308},
           {{"c", 1920, 0, 2560, 1440, 2.0}, 1868, 228},
           {{"d", -1280, 200, 1280, 1024, 1.0}, -372, 732},
       }) {
    const LogicalPosition at = chat_window_position(c.monitor);
    EXPECT_DOUBLE_EQ(at.x, c.x) << c.monitor.name;
    EXPECT_DOUBLE_EQ(at.y, c.y) << c.monitor.name;
  }
}

TEST(ChatWindow, IsASmallFramelessUnfocusedWindowOnTop) {
  core::Branding branding;
  branding.short_name = "Kavdo";
  webview::WindowConfig config =
      chat_window_config(branding, webview::Monitor{"m", 0, 0, 1920, 1080, 1.5});
  EXPECT_EQ(config.label, "chat");
  EXPECT_EQ(config.url, "index.html#chat");
  EXPECT_EQ(config.title, "Kavdo — Sohbet");
  EXPECT_EQ(config.width, 360);
  EXPECT_EQ(config.height, 480);
  EXPECT_FALSE(config.resizable);
  EXPECT_FALSE(config.decorations);
  EXPECT_FALSE(config.shadow);
  EXPECT_TRUE(config.transparent);
  EXPECT_TRUE(config.always_on_top);
  EXPECT_FALSE(config.focused);
  EXPECT_EQ(config.x, 908);
  EXPECT_EQ(config.y, 228);
  // With no monitor known, both coordinates stay unset instead of becoming 0.
  webview::WindowConfig unplaced = chat_window_config(branding, std::nullopt);
  EXPECT_FALSE(unplaced.x.has_value() || unplaced.y.has_value());
}

}  // namespace
}  // namespace ty::desktop::app
