/*
 * Checks how a selector text picks the screen area to capture, the text of each capture error, and
 * the monitor list message, which is a TYMN tag followed by JSON. The selector tests go from one
 * monitor, where they show what is accepted, to two monitors, where the results differ. The
 * message tests fix the exact bytes written, then show that the reader is looser about spacing and
 * key order but strict about missing, repeated or trailing content.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "ty/screen_capture/capture_error.hpp"
#include "ty/screen_capture/monitor_list.hpp"
#include "ty/screen_capture/monitors.hpp"

namespace ty::screen_capture {
namespace {

struct SelectorCase {
  const char* selector;
  std::optional<CaptureRect> expected;
};

TEST(SelectMonitor, OneMonitorSelectors) {
  // MonitorInfo lists index, width, height, left, top, primary, while CaptureRect lists left, top,
  // width, height. Mixing up the two orders compiles without complaint.
  const std::vector<MonitorInfo> one{{0, 1920, 1080, 0, 0, true}};
  const CaptureRect whole{0, 0, 1920, 1080};
  // Surrounding white space, Unicode spaces included, and letter case do not matter, and an empty
  // selector acts as primary. A number may have one plus sign but no minus, not even for zero.
  // 4294967296 is 2^32, which would wrap to monitor 0 if cut to 32 bits.
  const SelectorCase cases[] = {
      {"", whole},
      {"primary", whole},
      {"  PRIMARY\t", whole},
      {"0", whole},
      {"+0", whole},
      {"all", whole},
      {"\u00a0All\u3000", whole},
      {"1", std::nullopt},
      {"-0", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"primary2", std::nullopt},
      {"main", std::nullopt},
      {"0 0", std::nullopt},
      {"4294967296", std::nullopt},
      {"++0", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(select_monitor(one, c.selector), c.expected) << "selector '" << c.selector << "'";
  }
}

TEST(SelectMonitor, TwoMonitorsWithNegativeOrigin) {
  const std::vector<MonitorInfo> two{{0, 1920, 1080, 0, 0, true},
                                     {1, 1280, 1024, -1280, 56, false}};
  // The smallest rectangle around both: from -1280 to 1920 is 3200 wide, and the second monitor
  // ends at 56 + 1024 = 1080, level with the first.
  EXPECT_EQ(select_monitor(two, "all"), (CaptureRect{-1280, 0, 3200, 1080}));
  EXPECT_EQ(select_monitor(two, "1"), (CaptureRect{-1280, 56, 1280, 1024}));
  EXPECT_EQ(select_monitor(two, "primary"), (CaptureRect{0, 0, 1920, 1080}));
  // One past the last index gives nothing; it does not fall back to the primary monitor.
  EXPECT_EQ(select_monitor(two, "2"), std::nullopt);
}

TEST(SelectMonitor, NoPrimaryFallsBackToFirstAndEmptyListGivesNothing) {
  const std::vector<MonitorInfo> none_primary{{0, 800, 600, 100, 0, false},
                                              {1, 800, 600, 900, 0, false}};
  EXPECT_EQ(select_monitor(none_primary, "primary"), (CaptureRect{100, 0, 800, 600}));
  EXPECT_EQ(select_monitor({}, "primary"), std::nullopt);
}

TEST(CaptureErrorText, EveryKindHasItsText) {
  EXPECT_EQ(capture_error_text(CaptureError::Unsupported),
            "ekran yakalama bu platformda hazır değil");
  EXPECT_EQ(capture_error_text(CaptureError::ScreenSize), "ekran boyutu alınamadı");
  EXPECT_EQ(capture_error_text(CaptureError::CopyFailed), "ekran kopyalanamadı");
  EXPECT_EQ(capture_error_text(CaptureError::BadPixelBuffer), "piksel tamponu geçersiz");
  EXPECT_EQ(capture_error_text(CaptureError::MacPermission), "macOS ekran kaydı izni gerekli");
  EXPECT_EQ(capture_error_text(CaptureError::MonitorNotFound), "monitör bulunamadı");
}

// The iterators cannot convert to bytes, so the braces choose the range constructor and copy the
// text without a terminating zero.
std::vector<std::uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

TEST(MonitorList, WritesCompactJsonAndReadsItBack) {
  // The quote inside the selector forces escaping. It also shows that the selected text is carried
  // as it is, without being matched against the list.
  MonitorListMessage message{{{0, 1920, 1080, 0, 0, true}, {1, 1280, 1024, -1280, 56, false}},
                             "pri\"mary"};
  auto encoded = encode_monitor_list(message);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(std::string(encoded->begin(), encoded->end()),
            "TYMN{\"monitors\":[{\"index\":0,\"width\":1920,\"height\":1080,\"left\":0,\"top\":0,"
            "\"primary\":true},{\"index\":1,\"width\":1280,\"height\":1024,\"left\":-1280,"
            "\"top\":56,\"primary\":false}],\"selected\":\"pri\\\"mary\"}");
  auto parsed = parse_monitor_list(*encoded);
  ASSERT_TRUE(parsed) << describe(parsed.error());
  EXPECT_EQ(*parsed, message);
}

TEST(MonitorList, ReaderAcceptsStandardFormsAndRefusesOthers) {
  auto spaced = parse_monitor_list(
      bytes("TYMN { \"extra\": [1, {}], \"selected\" : \"\\u0061ll\", \"monitors\" : [ "
            "{\"primary\":false,"
            "\"top\":-5,\"left\":3,\"height\":2,\"width\":1,\"index\":0, \"x\": null} ] }\n"));
  ASSERT_TRUE(spaced) << describe(spaced.error());
  EXPECT_EQ(spaced->selected, "all");
  // Unknown keys are skipped and the others are found by name, so the shuffled order still fills
  // the right fields.
  EXPECT_EQ(spaced->monitors.at(0), (MonitorInfo{0, 1, 2, 3, -5, false}));

  // A tag with nothing after it counts as no monitor list, not as bad JSON.
  for (const char* text : {"TYMN", "TYMX{}", "TYM"}) {
    auto result = parse_monitor_list(bytes(text));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, MonitorListErrorKind::NotMonitorList) << text;
    EXPECT_EQ(describe(result.error()), "monitör listesi değil") << text;
  }
  auto missing = parse_monitor_list(bytes("TYMN{\"monitors\":[]}"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, MonitorListErrorKind::BadJson);
  // Only the part that names the field is pinned; the words around it may change.
  EXPECT_NE(describe(missing.error()).find("missing field `selected`"), std::string::npos)
      << describe(missing.error());
  // A repeated key, a monitor without its primary field, and a character after the closing brace.
  for (const char* text :
       {"TYMN{\"monitors\":[],\"selected\":\"a\",\"selected\":\"b\"}",
        "TYMN{\"monitors\":[{\"index\":0,\"width\":1,\"height\":1,\"left\":0,\"top\":0}],"
        "\"selected\":\"a\"}",
        "TYMN{\"monitors\":[],\"selected\":\"a\"}x"}) {
    EXPECT_FALSE(parse_monitor_list(bytes(text))) << text;
  }
}

}  // namespace
}  // namespace ty::screen_capture
