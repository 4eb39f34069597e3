// Seeds for the core readers: JSON, hex, app.toml and branding.json.
#include <string>

#include "seeds.hpp"
#include "ty/core/branding.hpp"
#include "ty/core/config.hpp"

namespace ty::fuzz {

// Feeds the strict_json, hex, config and branding targets with texts written out here and with the
// default texts that core returns. Each text goes to the sink as soon as it is built, and the
// blocks share nothing but that sink. Well-formed texts stand beside malformed ones, so the fuzzer
// starts from both the accepting and the refusing paths.
void core_seeds(SeedSink& sink) {
  // The pointers carry no length, so a zero byte inside a text would end it early. The long
  // integers are 2^128 - 1 and -2^127, ends of the 128-bit ranges; 255 and 256 lie on either side
  // of the 8-bit limit.
  for (const char* text :
       {" \t\r\n{\"a\": [1, true, null]}\r\n\t ",
        "{\"a\":1} x",
        "{}{}",
        "1 2",
        "12x",
        "",
        "{\"a\":1",
        "[1,",
        "\"abc",
        "\xEF\xBB\xBF{}",
        "{\"a\" 1}",
        "{a:1}",
        "[1 2]",
        "// note\n{}",
        "'a'",
        "\"\xFF\"",
        "\"\\ud800\"",
        "\"\\ud83d\\ude00\"",
        "\"a\tb\"",
        "\"\\x\"",
        "1e999",
        "-",
        "+1",
        "{\"a\":1,\"a\":1}",
        "{\"b\": {\n  \"x\": 1,\n    \"x\": [2]}}",
        "[{\"x\":1},{\"x\":2,\"y\":{\"x\":3}}]",
        "{\n  \"s\": \"\\u00e7\\n\\\"\",\n  \"n\": -12.50e1,\n  \"a\": [true, null, 7]\n}",
        "{\"v\": 340282366920938463463374607431768211455}",
        "{\"v\": -170141183460469231731687303715884105728}",
        "{\"v\": 255}",
        "{\"v\": 256}",
        "{\"v\": -0}",
        "{\"v\": 1.0}",
        "{\"v\": \"36\"}",
        "{\"first\": \"a\", \"second\": 2}",
        "[\"a\", 2]",
        "[\"a\", null, 3]",
        "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]"}) {
    sink.add("strict_json", text);
  }
  std::string big = "{";
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // The loop leaves a comma after "k39":39, so one more member must follow; calling it k39 again
  // puts a duplicate after 40 distinct keys.
  sink.add("strict_json", big + "\"k39\":0}");

  // Some literals are split because a \x escape takes in every hex digit after it: \xA9 followed
  // by 0 would read as \xA90. The last text has 32 digits, the 16 bytes that the hex target's
  // fixed-size form asks for.
  for (const char* text : {"000FF0aBfF", "", "abc", "zz", "0g", "00ff0x", "0gx",
                           "0\xC3\xA9"
                           "0",
                           " 00ff ", " \t00Ff\r\n",
                           "\xC2\xA0"
                           "00ff"
                           "\xE3\x80\x80",
                           "   0x", "00112233445566778899aabbccddeeff"}) {
    sink.add("hex", text);
  }

  const std::string app =
      "[app]\nphase = 36\ndefault_locale = \"tr\"\ndefault_theme = \"dark\"\nlog_level = "
      "\"info\"\n";
  sink.add("config", core::default_config_text());
  // A braced list needs a single element type, hence the std::string around bare literals.
  for (const std::string& text :
       {app, app + "[update]\nmanifest_url = \"m\"\n",
        app + "[network]\napi_url = \"  https://h/ \"\nsignaling_url = \"\"\n",
        std::string("title = 1\n[other]\nx = [1, 2]\n[app]\nphase = 0\nextra = {a = 1}\n"
                    "[network]\nport = 8443\nrelay_url = \"tcp://r:1\"\n"),
        std::string("app = { phase = 1, default_locale = \"a\", default_theme = \"b\", "
                    "log_level = \"c\" }\nupdate.channel = \"beta\"\n"),
        "\xEF\xBB\xBF" + app, std::string("[app]\nphase = 256\n"),
        std::string("[app]\nphase = \"36\"\n"), std::string("[app]\nphase = 1\nphase = 2\n"),
        std::string("[app\n"), std::string("[app]\nphase = 1\n# \xff\xfe\n"),
        std::string("[[app]]\nphase = 1979-05-27T07:32:00Z\n")}) {
    sink.add("config", text);
  }

  sink.add("branding", core::default_branding_text());
  const std::string colors = R"("colors": {
    "primary": "#1", "primaryHover": "#2", "accent": "#3",
    "success": "#4", "warning": "#5", "danger": "#6",
    "light": {"bg": "l1", "surface": "l2", "surfaceAlt": "l3", "text": "l4", "muted": "l5", "border": "l6"},
    "dark": {"bg": "d1", "surface": "d2", "surfaceAlt": "d3", "text": "d4", "muted": "d5", "border": "d6"}
  })";
  sink.add("branding", R"({"appName": "A", "shortName": "S", "clientWindowTitle": "C", )"
                       R"("viewerWindowTitle": "V", "logoText": "", )" +
                           colors + "}");
  // The colours by position: six strings, then two arrays of six where the object form has its
  // light and dark objects.
  sink.add("branding", R"(["A", "S", "VN", "Co", "C", "V", "L", ["#1", "#2", "#3", "#4", "#5", "#6",
        ["1", "2", "3", "4", "5", "6"], ["1", "2", "3", "4", "5", "6"]]])");
  sink.add("branding", R"({"appName": null})");
}

}  // namespace ty::fuzz
