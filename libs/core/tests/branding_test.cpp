/*
 * Tests how a branding record is parsed from JSON, loaded from a file or the built-in copy, and
 * written back. A minimal valid record is the base text, and variants are made by inserting a
 * member at its front or adding text around it. The parsing tests run tables of named cases, while
 * the loading tests use a temporary directory to separate paths that fall back to the built-in
 * record from files that must be read.
 */
#include "ty/core/branding.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ty/testing/temp_dir.hpp"

namespace ty::core {
namespace {

using ty::testing::TempDir;

// A member without outer braces, to be spliced into an object. Its values are all different, so a
// colour stored in the wrong field shows up in a comparison.
const std::string kColors = R"("colors": {
    "primary": "#1", "primaryHover": "#2", "accent": "#3",
    "success": "#4", "warning": "#5", "danger": "#6",
    "light": {"bg": "l1", "surface": "l2", "surfaceAlt": "l3", "text": "l4", "muted": "l5", "border": "l6"},
    "dark": {"bg": "d1", "surface": "d2", "surfaceAlt": "d3", "text": "d4", "muted": "d5", "border": "d6"}
  })";

// Leaves out viewerName, company and logoText, the keys a record may omit. It must begin with the
// opening brace, because with() cuts off exactly one character.
const std::string kRequired = R"({
  "appName": "A", "shortName": "S", "clientWindowTitle": "C", "viewerWindowTitle": "V",
  )" + kColors + "\n}";

// kRequired with `extra` put in as the first member.
std::string with(std::string_view extra) {
  // The extra member comes before the base ones, so repeating a base key there makes the later,
  // original one the duplicate.
  return "{ " + std::string(extra) + ", " + kRequired.substr(1);
}

TEST(ParseBranding, RequiredKeysAndDefaults) {
  auto parsed = parse_branding(kRequired);
  ASSERT_TRUE(parsed.has_value()) << to_string(parsed.error());
  EXPECT_EQ(parsed->app_name, "A");
  EXPECT_EQ(parsed->viewer_name, "");
  EXPECT_EQ(parsed->company, "");
  EXPECT_EQ(parsed->logo_text, "TY");
  // Ties the literal above to the function that supplies the default, so neither can change alone.
  EXPECT_EQ(parsed->logo_text, default_logo_text());
  EXPECT_EQ(parsed->colors.primary_hover, "#2");
  EXPECT_EQ(parsed->colors.light.surface_alt, "l3");
  EXPECT_EQ(parsed->colors.dark.border, "d6");
}

TEST(ParseBranding, AcceptedVariants) {
  struct Case {
    const char* name;
    std::string text;
    std::string app_name, logo_text, primary;
  };
  // Colours are taken as plain text, with no check of their form. Arrays may stand in for objects
  // at any level, with values in record order; a whole record given that way also fills the slots
  // of the optional keys, so "L" in seventh place becomes the logo text.
  const std::vector<Case> cases = {
      {"unknown keys skipped", with(R"("tagline": {"x": [1, null]}, "logoTextX": 5)"), "A", "TY",
       "#1"},
      {"logo text given", with(R"("logoText": "")"), "A", "", "#1"},
      {"any colour text", R"({"appName": "A", "shortName": "S", "clientWindowTitle": "C",
        "viewerWindowTitle": "V", "colors": ["red", "", "#3", "#4", "#5", "#6",
        ["l1", "l2", "l3", "l4", "l5", "l6"], {"bg": "1", "surface": "2", "surfaceAlt": "3",
        "text": "4", "muted": "5", "border": "6"}]})",
       "A", "TY", "red"},
      {"whole record as an array",
       R"(["A", "S", "VN", "Co", "C", "V", "L", ["#1", "#2", "#3", "#4", "#5", "#6",
        ["1", "2", "3", "4", "5", "6"], ["1", "2", "3", "4", "5", "6"]]])",
       "A", "L", "#1"},
      {"trailing white space", kRequired + " \t\r\n", "A", "TY", "#1"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_branding(c.text);
    // ASSERT ends the whole test at the first case that does not parse, which also protects the
    // dereferences below. The case name in the output tells which row failed.
    ASSERT_TRUE(parsed.has_value()) << c.name << ": " << to_string(parsed.error());
    EXPECT_EQ(parsed->app_name, c.app_name) << c.name;
    EXPECT_EQ(parsed->logo_text, c.logo_text) << c.name;
    EXPECT_EQ(parsed->colors.primary, c.primary) << c.name;
  }
}

TEST(ParseBranding, Faults) {
  struct Case {
    const char* name;
    std::string text;
    std::string starts;  // the message, before its " at line L column C"
  };
  // A wrong type is reported as soon as it is met, ahead of any missing key: with colors set to 1
  // the integer is the fault, though appName is absent as well. Missing keys are looked for once
  // the object has been read, and the first in record order is named, whatever the order in the
  // text. In the theme case, light lacks surface and dark lacks everything, and light is reported.
  const std::vector<Case> cases = {
      {"no colors", R"({"appName": "A", "shortName": "S", "clientWindowTitle": "C",
        "viewerWindowTitle": "V"})",
       "missing field `colors`"},
      {"missing keys reported in record order", R"({"colors": 1, "viewerWindowTitle": "V"})",
       "invalid type: integer `1`"},
      {"first missing: appName before shortName", R"({"viewerWindowTitle": "V"})",
       "missing field `appName`"},
      {"clientWindowTitle before viewerWindowTitle", R"({"appName": "A", "shortName": "S"})",
       "missing field `clientWindowTitle`"},
      {"nested missing key", R"({"appName": "A", "shortName": "S", "clientWindowTitle": "C",
        "viewerWindowTitle": "V", "colors": {"primary": "#1"}})",
       "missing field `primaryHover`"},
      {"theme missing key",
       std::string(R"({"appName": "A", "shortName": "S", "clientWindowTitle": "C",
        "viewerWindowTitle": "V", "colors": {"primary": "#1", "primaryHover": "#2", "accent": "#3",
        "success": "#4", "warning": "#5", "danger": "#6", "light": {"bg": "1"}, "dark": {}}})"),
       "missing field `surface`"},
      {"null logo text", with(R"("logoText": null)"), "invalid type: null, expected a string"},
      {"number as title", with(R"("viewerName": 5)"),
       "invalid type: integer `5`, expected a string"},
      {"first wrong value in document order", with(R"("company": false, "viewerName": 1)"),
       "invalid type: boolean `false`"},
      {"duplicate known key", with(R"("appName": "B")"), "duplicate field `appName`"},
      {"byte-order mark", "\xEF\xBB\xBF" + kRequired, ""},
      {"second value", kRequired + " {}", "trailing characters"},
      {"stray character", kRequired + "x", "trailing characters"},
      {"not an object", "\"Tessary\"",
       "invalid type: string \"Tessary\", expected struct Branding"},
      {"syntax", "{\"appName\": ", ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_branding(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_EQ(parsed.error().kind(), CoreError::Kind::Branding) << c.name;
    const std::string& message = parsed.error().text();
    EXPECT_TRUE(message.starts_with(c.starts)) << c.name << ": " << message;
    // The position is checked for its presence only, so rewording the JSON in a case does not
    // break the test.
    EXPECT_NE(message.find(" at line "), std::string::npos) << c.name << ": " << message;
    EXPECT_NE(message.find(" column "), std::string::npos) << c.name << ": " << message;
  }
}

TEST(LoadBranding, BuiltInRecordWithoutAFile) {
  TempDir dir;
  // A directory with the file's name makes a path that exists but is not a regular file. It must
  // fall back to the built-in record just as no path and a missing file do.
  std::filesystem::create_directory(dir.path() / "branding.json");
  for (const auto& path :
       {std::optional<std::filesystem::path>(), std::optional(dir.path() / "branding.json"),
        std::optional(dir.path() / "missing.json")}) {
    auto loaded = load_branding(path);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->source, "embedded:config/branding.json");
    const Branding& b = loaded->branding;
    EXPECT_EQ(b.app_name, "Tessary");
    EXPECT_EQ(b.short_name, "Kavdo");
    EXPECT_EQ(b.viewer_name, "Kavdo Viewer");
    EXPECT_EQ(b.client_window_title, "Kavdo — İstemci");
    EXPECT_EQ(b.viewer_window_title, "Kavdo Viewer — Operatör");
    EXPECT_EQ(b.colors.accent, "#00D9FF");
    EXPECT_EQ(b.colors.light.bg, "#EEF3FB");
    EXPECT_EQ(b.colors.dark.border, "#1C3A73");
  }
  const auto text = default_branding_text();
  EXPECT_TRUE(text.starts_with("{\r\n  \"appName\": \"Tessary\",\r\n"));
  // The first line feed must directly follow a carriage return, so the built-in text keeps its
  // CRLF line ends.
  EXPECT_EQ(text.find("\n", 0), text.find("\r\n") + 1);
}

// Once a file is there, its content decides: a bad file is an error and does not fall back to the
// built-in record.
TEST(LoadBranding, AFileReplacesTheBuiltInRecord) {
  TempDir dir;
  const auto path = dir.write("branding.json", kRequired);
  auto loaded = load_branding(path);
  ASSERT_TRUE(loaded.has_value()) << to_string(loaded.error());
  EXPECT_EQ(loaded->source, path.string());
  // The built-in record has a viewer name and this file has none, so the file replaces the record
  // as a whole and is not merged with it.
  EXPECT_EQ(loaded->branding.viewer_name, "");

  const auto no_colors = dir.write("no-colors.json", R"({"appName": "A", "shortName": "S",
    "clientWindowTitle": "C", "viewerWindowTitle": "V"})");
  auto failed = load_branding(no_colors);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(to_string(failed.error()).starts_with("branding: missing field `colors`"));

  // The byte E7 opens a three-byte UTF-8 character, but a quote follows it, so the file is not
  // valid UTF-8.
  const auto not_utf8 = dir.write("latin1.json", "{\"appName\": \"\xe7\"}");
  failed = load_branding(not_utf8);
  ASSERT_FALSE(failed.has_value());
  // This error names the file and gives no line or column, unlike the parse errors.
  EXPECT_EQ(to_string(failed.error()),
            "branding: " + not_utf8.string() + " (stream did not contain valid UTF-8)");
}

TEST(BrandingJson, KeysInRecordOrder) {
  auto loaded = load_branding(std::nullopt);
  ASSERT_TRUE(loaded.has_value());
  const auto json = to_json(loaded->branding);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  // Sorted keys would put clientWindowTitle second, so this holds only if the JSON type keeps
  // insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"appName", "shortName", "viewerName", "company",
                                            "clientWindowTitle", "viewerWindowTitle", "logoText",
                                            "colors"}));
  // Written out and read back, the record is unchanged.
  auto again = parse_branding(json.dump(2));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, loaded->branding);
  // Comparing the compact dump as text also pins the key order inside a theme.
  EXPECT_EQ(
      json["colors"]["light"].dump(),
      R"({"bg":"#EEF3FB","surface":"#FFFFFF","surfaceAlt":"#E6EEFA","text":"#0B1736","muted":"#4E6285","border":"#C9D7EE"})");
}

}  // namespace
}  // namespace ty::core
