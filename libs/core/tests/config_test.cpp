/*
 * Checks how TOML text becomes an AppConfig and how load_config chooses between a file on disk and
 * the built-in text. The parse tests run tables of texts through parse_config and compare either
 * the whole result or the error text around a known ending. The load tests lay out missing,
 * ordinary, linked and broken files in a TempDir, then look at the parsed values together with the
 * reported source.
 */
#include "ty/core/config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ty/testing/temp_dir.hpp"

namespace ty::core {
namespace {

using ty::testing::TempDir;

// The values must stay equal to those of kApp below, because cases built from this text expect
// kApp back.
constexpr std::string_view kAppTable =
    "[app]\nphase = 36\ndefault_locale = \"tr\"\ndefault_theme = \"dark\"\nlog_level = \"info\"\n";

// The rest lands after the last key of the app table, so it has to open with its own table header;
// a bare key there would become part of [app].
std::string with_app(std::string_view rest) {
  return std::string(kAppTable) + std::string(rest);
}

// Texts that load, and the parts of the result each case is about.
struct Loads {
  const char* name;
  std::string text;
  AppConfig expected;
};

// A section left out is built from {}, which is what the cases expect for a table that the text
// does not contain.
AppConfig config_of(AppSection app, NetworkSection network = {}, UpdateSection update = {}) {
  return {std::move(app), std::move(network), std::move(update)};
}

// Positional values in the order phase, locale, theme, log level.
const AppSection kApp{36, "tr", "dark", "info"};

TEST(ParseConfig, LoadsAndFillsDefaults) {
  // The channel depends on whether the update table exists: without the table it stays as in an
  // empty UpdateSection, while a table that lacks the key gives "stable". An empty string in the
  // text, as for signaling_url, is accepted as a value.
  const std::vector<Loads> cases = {
      {"only the app table: every other key empty, channel too", std::string(kAppTable),
       config_of(kApp)},
      {"update table without channel: stable", with_app("[update]\nmanifest_url = \"m\"\n"),
       config_of(kApp, {}, {"m", "stable", ""})},
      {"values kept exactly, blanks included",
       with_app("[network]\napi_url = \"  https://h/ \"\nsignaling_url = \"\"\n"),
       config_of(kApp, {"", "  https://h/ ", ""})},
      {"phase 255 and 0",
       "[app]\nphase = 255\ndefault_locale = \"\"\ndefault_theme = \"x\"\nlog_level = \"y\"\n",
       config_of({255, "", "x", "y"})},
      {"unknown entries anywhere are skipped",
       "title = 1\n[other]\nx = [1, 2]\n[app]\nphase = 0\nextra = {a = 1}\n"
       "default_locale = \"en\"\ndefault_theme = \"light\"\nlog_level = \"warn\"\n"
       "[network]\nport = 8443\nrelay_url = \"tcp://r:1\"\n",
       config_of({0, "en", "light", "warn"}, {"", "", "tcp://r:1"})},
      {"inline tables and dotted keys",
       "app = { phase = 1, default_locale = \"a\", default_theme = \"b\", log_level = \"c\" }\n"
       "update.channel = \"beta\"\n",
       config_of({1, "a", "b", "c"}, {}, {"", "beta", ""})},
      {"byte-order mark skipped", "\xEF\xBB\xBF" + std::string(kAppTable), config_of(kApp)},
  };
  for (const auto& c : cases) {
    auto parsed = parse_config(c.text);
    // The fatal check keeps the next line from dereferencing a failed result. The streamed part is
    // evaluated only on failure, so error() is not called on a result that holds a value.
    ASSERT_TRUE(parsed.has_value()) << c.name << ": " << to_string(parsed.error());
    EXPECT_EQ(*parsed, c.expected) << c.name;
  }
}

struct Fails {
  const char* name;
  std::string text;
  std::string message;  // the last line of the framed description
};

TEST(ParseConfig, ReportsTheFirstSchemaFault) {
  // Several texts hold more than one fault to fix which is named. With "phase = 256" the other app
  // keys are missing too, yet the bad value is reported, because a missing key can only be known
  // once the table has been read to its end.
  const std::vector<Fails> cases = {
      {"empty file", "", "missing field `app`"},
      {"comments only", "# nothing\n# here\n", "missing field `app`"},
      {"phase and log_level missing: phase named first",
       "[app]\ndefault_locale = \"tr\"\ndefault_theme = \"dark\"\n", "missing field `phase`"},
      {"Phase is another key",
       "[app]\nPhase = 36\ndefault_locale = \"tr\"\n"
       "default_theme = \"dark\"\nlog_level = \"info\"\n",
       "missing field `phase`"},
      {"log_level missing", "[app]\nphase = 1\ndefault_locale = \"tr\"\ndefault_theme = \"d\"\n",
       "missing field `log_level`"},
      {"phase 256", "[app]\nphase = 256\n", "invalid value: integer `256`, expected u8"},
      {"phase -1", "[app]\nphase = -1\n", "invalid value: integer `-1`, expected u8"},
      {"phase as string", "[app]\nphase = \"36\"\n", "invalid type: string \"36\", expected u8"},
      {"phase as float", "[app]\nphase = 36.0\n",
       "invalid type: floating point `36.0`, expected u8"},
      {"text key as boolean", with_app("[network]\napi_url = true\n"),
       "invalid type: boolean `true`, expected a string"},
      {"text key as array", with_app("[update]\nchannel = [\"beta\"]\n"),
       "invalid type: sequence, expected a string"},
      {"section as integer", "app = 5\n", "invalid type: integer `5`, expected struct AppSection"},
      {"section as string", "network = \"x\"\n" + std::string(kAppTable),
       "invalid type: string \"x\", expected struct NetworkSection"},
      {"section as array", std::string("update = []\n") + std::string(kAppTable),
       "invalid type: sequence, expected struct UpdateSection"},
      // The document order decides, not the order of the schema.
      {"network fault before app fault", "[network]\napi_url = 1\n[app]\nphase = \"x\"\n",
       "invalid type: integer `1`, expected a string"},
      {"app fault before network fault", "[app]\nphase = \"x\"\n[network]\napi_url = 1\n",
       "invalid type: string \"x\", expected u8"},
      {"bad value before a missing key in one table", "[app]\ndefault_theme = 5\nphase = 1\n",
       "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_config(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.name;
    const auto text = to_string(parsed.error());
    EXPECT_EQ(parsed.error().kind(), CoreError::Kind::Config) << c.name;
    // The line number is left open here; the exact position is compared in the framing test below.
    EXPECT_TRUE(text.starts_with("config: TOML parse error at line ")) << c.name << "\n" << text;
    // The leading newline makes the message match the last line from its start, so extra words
    // before it would fail.
    EXPECT_TRUE(text.ends_with("\n" + c.message)) << c.name << "\n" << text;
  }
}

TEST(ParseConfig, FramesTheFaultWithTheLineAndACaret) {
  auto parsed = parse_config("[app]\nphase = 256\n");
  ASSERT_FALSE(parsed.has_value());
  // "phase = " takes 8 characters, so the value starts at column 9. On the caret line one space
  // belongs to the gutter and 8 more lead to the caret, which marks the first character of the
  // value.
  EXPECT_EQ(parsed.error().text(),
            "TOML parse error at line 2, column 9\n"
            "  |\n"
            "2 | phase = 256\n"
            "  |         ^\n"
            "invalid value: integer `256`, expected u8");
}

TEST(ParseConfig, SyntaxFaultsAreFramedToo) {
  // A repeated key, a key without a value and an unclosed table header. Their wording is not
  // compared, just the frame around it.
  for (const char* text : {"[app]\nphase = 1\nphase = 2\n", "[app]\nphase = \n", "[app\n"}) {
    auto parsed = parse_config(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    const std::string& description = parsed.error().text();
    EXPECT_TRUE(description.starts_with("TOML parse error at line ")) << description;
    // The blank gutter line ends right after its bar, so this pattern with a space after the bar
    // finds the caret line.
    EXPECT_NE(description.find("\n  | "), std::string::npos) << description;
    EXPECT_NE(description.find('^'), std::string::npos) << description;
  }
}

TEST(ParseConfig, BuiltInTextHoldsTheDefaults) {
  auto parsed = parse_config(default_config_text());
  ASSERT_TRUE(parsed.has_value()) << to_string(parsed.error());
  const std::string server(kDefaultServerUrl);
  // The same server address is expected for both the API and the signaling URL, while the relay
  // URL stays empty.
  EXPECT_EQ(*parsed, config_of(kApp, {server, server, ""},
                               {"config/update/manifest.client.stable.json", "stable", ""}));
  // The comparison above uses the constant on its own side, so the literal here is what catches a
  // change of the constant itself.
  EXPECT_EQ(server, "https://localhost:8443");
}

TEST(LoadConfig, FallsBackToTheBuiltInTextWithoutAFile) {
  TempDir dir;
  // A directory with the expected file name: the path exists but is no regular file, and it has to
  // count as no file.
  std::filesystem::create_directory(dir.path() / "app.toml");
  // No path given, a name missing from an existing directory, a directory in place of the file,
  // and a path whose parent is missing too.
  const std::optional<std::filesystem::path> no_file[] = {std::nullopt, dir.path() / "missing.toml",
                                                          dir.path() / "app.toml",
                                                          dir.path() / "missing-dir" / "app.toml"};
  for (const auto& path : no_file) {
    auto loaded = load_config(path);
    ASSERT_TRUE(loaded.has_value()) << path.value_or("(none)");
    EXPECT_EQ(loaded->source, "embedded:config/app.toml");
    EXPECT_EQ(loaded->config.app.phase, 36);
    EXPECT_EQ(loaded->config.network.api_url, kDefaultServerUrl);
  }
}

TEST(LoadConfig, AFileReplacesTheBuiltInTextAsAWhole) {
  TempDir dir;
  // This table has the same app values as the built-in text, so it is the empty URLs and channel
  // that show whether anything was merged.
  const auto path = dir.write("app.toml", kAppTable);
  auto loaded = load_config(path);
  ASSERT_TRUE(loaded.has_value()) << to_string(loaded.error());
  EXPECT_EQ(loaded->source, path.string());
  EXPECT_EQ(loaded->config, config_of(kApp));  // no built-in URLs merged in

  // A link to the file counts as the file.
  std::filesystem::create_symlink(path, dir.path() / "link.toml");
  auto linked = load_config(dir.path() / "link.toml");
  ASSERT_TRUE(linked.has_value());
  // The source keeps the path that was asked for and is not resolved to the target of the link.
  EXPECT_EQ(linked->source, (dir.path() / "link.toml").string());
}

TEST(LoadConfig, FileFaults) {
  TempDir dir;
  // The bad bytes sit in a TOML comment and required keys are missing as well. The error still
  // speaks of UTF-8, so the encoding is checked before the schema.
  const auto not_utf8 = dir.write("bad.toml", "[app]\nphase = 1\n# \xff\xfe\n");
  auto loaded = load_config(not_utf8);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(to_string(loaded.error()),
            "config: " + not_utf8.string() + " (stream did not contain valid UTF-8)");

  // A file that exists but is empty is parsed like any other and fails; it does not fall back to
  // the built-in text.
  const auto empty = dir.write("empty.toml", "");
  loaded = load_config(empty);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(to_string(loaded.error()).ends_with("missing field `app`"));
}

}  // namespace
}  // namespace ty::core
