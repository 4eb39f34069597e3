/*
 * Pins down a strict JSON reader: which texts it accepts, the wording and position of its
 * refusals, and how typed values are read from the result. Text goes through json::parse, which
 * yields a value tree or an error; object() or record() then gives a reader over named fields,
 * whose typed reads again yield a value or an error. Many checks compare the full sentence from
 * json::describe, so a changed word or column breaks them. A value or key is positioned at its
 * last character, which is why expected columns often point at a closing quote, brace or final
 * digit.
 */
#include "ty/core/strict_json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace json = ty::core::json;
using ty::core::u128;

namespace {

// The error text of parsing `text`, or "ok".
std::string parse_outcome(const std::string& text, json::ParseOptions options = {}) {
  // The options reach the parser unchanged, so a caller can tighten the depth limit and still
  // compare plain text.
  auto parsed = json::parse(text, options);
  return parsed ? "ok" : json::describe(parsed.error());
}

// One row of the syntax table. The name is there for the failure message, since several texts hold
// control or invalid bytes that print badly.
struct SyntaxCase {
  const char* name;
  std::string text;
  std::string outcome;
};

TEST(StrictJsonParse, RefusesMalformedTextWithPosition) {
  // Columns start at 1 and restart on each line. In {"a":1} x the object fills columns 1 to 7, so
  // the stray x is at column 9. When the text ends too early, the position is that of the last
  // byte read: "[1," gives column 3, and the empty text gives column 0. A lone surrogate escape is
  // reported at column 8, the closing quote, because a second escape could still have followed the
  // first.
  const SyntaxCase cases[] = {
      {"white space around", " \t\r\n{\"a\": [1, true, null]}\r\n\t ", "ok"},
      {"text after object", "{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"second value", "{}{}", "trailing characters at line 1 column 3"},
      {"second number", "1 2", "trailing characters at line 1 column 3"},
      {"letter glued to number", "12x", "trailing characters at line 1 column 3"},
      {"trailing on later line", "{}\n\n  ]", "trailing characters at line 3 column 3"},
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"only white space", " \n ", "EOF while parsing a value at line 2 column 1"},
      {"open object", "{", "EOF while parsing an object at line 1 column 1"},
      {"open object after member", "{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"open array element", "[1,", "EOF while parsing a value at line 1 column 3"},
      {"open string", "\"abc", "EOF while parsing a string at line 1 column 4"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"missing colon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"unquoted key", "{a:1}", "key must be a string at line 1 column 2"},
      {"missing comma in array", "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"missing comma in object", "{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 10"},
      {"comment", "// note\n{}", "expected value at line 1 column 1"},
      {"single quotes", "'a'", "expected value at line 1 column 1"},
      {"bad byte in string", "\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"lone surrogate escape", "\"\\ud800\"", "invalid unicode code point at line 1 column 8"},
      {"raw control in string", "\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"bad escape", "\"\\x\"", "invalid escape at line 1 column 3"},
      {"number beyond double", "1e999", "number out of range at line 1 column 5"},
      {"number beyond double in array", "[1e999]", "number out of range at line 1 column 6"},
      {"lone minus", "-", "invalid number at line 1 column 1"},
      {"leading plus", "+1", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_outcome(c.text), c.outcome) << c.name;
}

TEST(StrictJsonParse, RefusesDuplicateKeysAtEveryLevel) {
  // The fault is placed at the closing quote of the repeated key: the second "a" covers columns 8
  // to 10. Equal values do not excuse the repetition.
  EXPECT_EQ(parse_outcome("{\"a\":1,\"a\":1}"), "duplicate field `a` at line 1 column 10");
  EXPECT_EQ(parse_outcome("{\"b\": {\n  \"x\": 1,\n    \"x\": [2]}}"),
            "duplicate field `x` at line 3 column 7");
  // Same key in different objects is fine.
  EXPECT_EQ(parse_outcome("[{\"x\":1},{\"x\":2,\"y\":{\"x\":3}}]"), "ok");

  // Large objects check their keys through a set: the duplicate is still seen.
  std::string big = "{";
  // The column expected below follows from the lengths. The opening brace is 1 byte, k0 to k9 take
  // 7 bytes each with their comma, and k10 to k39 take 9 each: 1 + 70 + 270 = 341. The repeated
  // "k39" with its quotes adds 5, which gives column 346.
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  EXPECT_EQ(parse_outcome(big + "\"k39\":0}"), "duplicate field `k39` at line 1 column 346");
  EXPECT_EQ(parse_outcome(big + "\"k40\":0}"), "ok");
}

TEST(StrictJsonParse, BoundsNesting) {
  // Builds the given number of opening brackets followed by as many closing ones, so the text is
  // valid apart from its depth.
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(parse_outcome(nested(128)), "ok");
  // The default limit is 128 levels, and the bracket that opens level 129 is the one reported.
  EXPECT_EQ(parse_outcome(nested(129)), "recursion limit exceeded at line 1 column 129");
  // Objects count towards the limit as arrays do: the third opening brace, at column 11, is one
  // level too many for a maximum of 2.
  EXPECT_EQ(parse_outcome("{\"a\":{\"b\":{}}}", {.max_depth = 2}),
            "recursion limit exceeded at line 1 column 11");
  // Far deeper than the bound: refused quickly, without exhausting the stack.
  EXPECT_EQ(parse_outcome(std::string(1'000'000, '['), {.max_depth = 64}),
            "recursion limit exceeded at line 1 column 65");
}

TEST(StrictJsonParse, KeepsValuesPositionsAndNumberText) {
  auto root = json::parse(
      "{\n  \"s\": \"\\u00e7\\n\\\"\",\n  \"n\": -12.50e1,\n  \"a\": [true, null, 7]\n}");
  ASSERT_TRUE(root) << json::describe(root.error());
  const auto& members = root->members();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, "s");
  EXPECT_EQ(members[0].value.text(), "\xC3\xA7\n\"");
  EXPECT_EQ(members[0].key_position.line, 2u);
  EXPECT_EQ(members[0].key_position.column, 5u);
  // A number keeps its spelling. This one equals -125, yet it does not count as an integer because
  // it is written with a fraction and an exponent.
  EXPECT_EQ(members[1].value.text(), "-12.50e1");
  EXPECT_FALSE(members[1].value.is_integer_number());
  EXPECT_EQ(members[1].value.position().column, 15u);  // last digit, not the comma after it
  const auto& items = members[2].value.items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].kind(), json::Kind::Boolean);
  EXPECT_TRUE(items[1].is_null());
  EXPECT_EQ(items[2].position().column, 21u);
  EXPECT_EQ(root->position().line, 5u);  // the closing brace
}

// A value's whole tree with kinds, texts and positions, for comparing two readings.
std::string tree_of(const json::Value& value) {
  // Kind, position and text go into one string, so two trees are equal exactly when their printed
  // forms match, and a failure shows where they part. A false value has no mark of its own and is
  // told from null by its kind.
  std::string out = std::to_string(static_cast<int>(value.kind())) + "@" +
                    std::to_string(value.position().line) + ":" +
                    std::to_string(value.position().column) + "(" + value.text() +
                    (value.boolean() ? ",true" : "");
  // Both loops run for whatever kind the value has, which relies on items() and members() being
  // empty for kinds that have none. Recursion depth follows the nesting of the value.
  for (const auto& item : value.items()) out += " " + tree_of(item);
  for (const auto& member : value.members()) {
    out += " [" + member.key + "]@" + std::to_string(member.key_position.line) + ":" +
           std::to_string(member.key_position.column) + "=" + tree_of(member.value);
  }
  return out + ")";
}

// Plain texts (integers, strings, nesting) are read by a quicker way than texts with
// fractions; a fraction after the text sends the same bytes down the full reader, and
// both must build the same tree.
TEST(StrictJsonParse, QuickAndFullReadingsBuildTheSameTree) {
  std::string many = "{";
  for (int i = 0; i < 20; ++i)
    many += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  many += "}";
  // The samples cover negative zero, empty containers, mixed line ends, an empty key, an escaped
  // key, a surrogate pair and an escaped NUL. One literal is split before its "e" because a hex
  // escape takes in as many hex digits as follow, so \x9F and e would otherwise merge.
  const std::string texts[] = {
      R"({"seq": 12, "hex": "00ff", "none": null, "yes": true, "no": false})",
      "{\n  \"a\": [1, -0, -7, 123456789012345678, [], {}],\r\n\t\"b\" : {\"c\": [[[]]]}\n}",
      std::string(R"(["\"\\\/\b\f\n\r\t", "\u0041\u00e7\u20ac\ud83d\ude00\u0000", ")") +
          "Ay\xC5\x9F"
          "e \xE2\x82\xAC \xF0\x9F\x98\x80 \x7F\"]",
      R"({"": "", "\u006b": "key with an escape"})",
      R"("just a string")",
      "  7  ",
      many,
  };
  for (const std::string& text : texts) {
    // Both wrappers put a single bracket before the sample, so its positions are the same in the
    // two readings. The differing element comes after it, and just the first item is compared.
    auto quick = json::parse("[" + text + ", 0]");
    auto full = json::parse("[" + text + ", 0.5]");
    ASSERT_TRUE(quick) << text << ": " << json::describe(quick.error());
    ASSERT_TRUE(full) << text << ": " << json::describe(full.error());
    EXPECT_EQ(tree_of(quick->items()[0]), tree_of(full->items()[0])) << text;
  }
  // A long plain string comes through whole.
  const std::string hex(700'000, 'a');
  // The contents are compared in full, so a string cut or altered at some inner boundary would be
  // noticed.
  auto long_string = json::parse("{\"ciphertextHex\":\"" + hex + "\"}");
  ASSERT_TRUE(long_string);
  EXPECT_EQ(long_string->members()[0].value.text(), hex);
}

// Texts the quick reading gives up on are judged by the full reader.
TEST(StrictJsonParse, QuickReadingLeavesFaultsToTheFullReader) {
  // The repeated key closes at column 12, the same rule for positions as in the tests above.
  EXPECT_EQ(parse_outcome("{\"a\":\"x\",\"a\":\"y\"}"), "duplicate field `a` at line 1 column 12");
  // 0xC3 starts a two-byte sequence, but 0x28 cannot continue it; the fault is placed at that
  // second byte, column 4.
  EXPECT_EQ(parse_outcome("[\"\xC3\x28\"]"), "invalid unicode code point at line 1 column 4");
  // Where two outcomes are compared, the added 0.5 comes after the fault, so it changes the way
  // the text is read without moving the error.
  EXPECT_EQ(parse_outcome("[\"\\ud800\"]"), parse_outcome("[\"\\ud800\", 0.5]"));
  EXPECT_EQ(parse_outcome("[01]"), parse_outcome("[01, 0.5]"));
  EXPECT_EQ(parse_outcome("[1] x"), "trailing characters at line 1 column 5");
  EXPECT_EQ(parse_outcome("[[1]]", json::ParseOptions{.max_depth = 1}),
            parse_outcome("[[1.5]]", json::ParseOptions{.max_depth = 1}));
  // This integer has 22 digits and fits no 64-bit type. Parsing still accepts it, because range is
  // checked when a typed read asks for a width.
  EXPECT_EQ(parse_outcome("[1234567890123456789012]"), "ok");
}

// Reads `{"v": <number>}` as the given width: "ok <value>" or the error.
template <class T>
std::string read_number(const std::string& number) {
  // The wrapper puts 6 characters before the number, so it starts at column 7 and its last
  // character is at 6 plus its length. For 256 that is column 9, as the table below expects.
  auto root = json::parse("{\"v\": " + number + "}");
  if (!root) return "parse: " + json::describe(root.error());
  auto obj = root->object();
  auto value = obj->required<T>("v");
  if (!value) return json::describe(value.error());
  // A separate branch is needed because std::to_string has no overload for 128-bit integers.
  if constexpr (std::is_same_v<T, u128>) {
    return "ok " + ty::core::u128_to_string(*value);
  } else if constexpr (std::is_floating_point_v<T>) {
    return "ok " + std::to_string(*value);
  } else {
    return "ok " + std::to_string(*value);
  }
}

TEST(StrictJsonTypedRead, IntegersAreRangeCheckedFromTheirText) {
  struct Case {
    std::string outcome;
    std::string expected;
  };
  // Spelling decides the type before range is looked at: 36.0 and 1e2 are whole but are refused as
  // floating point. The limits are tried from both sides, such as 255 and 256 for u8, and -0 is
  // accepted as 0 even for an unsigned type. Reading as double takes integers too, and 1e-400, too
  // small to represent, becomes zero rather than an error.
  const Case cases[] = {
      {read_number<std::uint8_t>("255"), "ok 255"},
      {read_number<std::uint8_t>("256"),
       "invalid value: integer `256`, expected u8 at line 1 column 9"},
      {read_number<std::uint8_t>("-1"),
       "invalid value: integer `-1`, expected u8 at line 1 column 8"},
      {read_number<std::uint8_t>("-0"), "ok 0"},
      {read_number<std::uint8_t>("36.0"),
       "invalid type: floating point `36.0`, expected u8 at line 1 column 10"},
      {read_number<std::uint8_t>("1e2"),
       "invalid type: floating point `1e2`, expected u8 at line 1 column 9"},
      {read_number<std::uint8_t>("\"36\""),
       "invalid type: string \"36\", expected u8 at line 1 column 10"},
      {read_number<std::uint8_t>("null"), "invalid type: null, expected u8 at line 1 column 10"},
      {read_number<std::uint8_t>("true"),
       "invalid type: boolean `true`, expected u8 at line 1 column 10"},
      {read_number<std::uint16_t>("65535"), "ok 65535"},
      {read_number<std::uint16_t>("65536"),
       "invalid value: integer `65536`, expected u16 at line 1 column 11"},
      {read_number<std::uint32_t>("4294967296"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 16"},
      {read_number<std::int32_t>("-2147483648"), "ok -2147483648"},
      {read_number<std::int32_t>("-2147483649"),
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 17"},
      {read_number<std::int32_t>("120.0"),
       "invalid type: floating point `120.0`, expected i32 at line 1 column 11"},
      {read_number<std::uint64_t>("18446744073709551615"), "ok 18446744073709551615"},
      {read_number<std::uint64_t>("18446744073709551616"),
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 26"},
      {read_number<std::int64_t>("-9223372036854775808"), "ok -9223372036854775808"},
      {read_number<std::int64_t>("9223372036854775808"),
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 25"},
      {read_number<std::int64_t>("-9223372036854775809"),
       "invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 26"},
      {read_number<u128>("18446744073709551616"), "ok 18446744073709551616"},
      {read_number<u128>("340282366920938463463374607431768211455"),
       "ok 340282366920938463463374607431768211455"},
      {read_number<u128>("340282366920938463463374607431768211456"),
       "invalid value: integer `340282366920938463463374607431768211456`, expected u128 at line 1 "
       "column 45"},
      {read_number<u128>("1000000000000000000000000000000000000000000000"),
       "invalid value: integer `1000000000000000000000000000000000000000000000`, expected u128 at "
       "line 1 column 52"},
      {read_number<u128>("-1"), "invalid value: integer `-1`, expected u128 at line 1 column 8"},
      {read_number<u128>("1.5"),
       "invalid type: floating point `1.5`, expected u128 at line 1 column 9"},
      {read_number<double>("120"), "ok 120.000000"},
      {read_number<double>("-1.25e-1"), "ok -0.125000"},
      {read_number<double>("1e-400"), "ok 0.000000"},
      {read_number<double>("\"1\""), "invalid type: string \"1\", expected f64 at line 1 column 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.outcome, c.expected);
}

// Shared by the reader tests below, which expect exact lines and columns in it. Adding, moving or
// reindenting a field shifts those positions. The phase is a quoted number on purpose, to show
// that strings are not converted.
constexpr const char* kRecord =
    "{\n"
    "  \"name\": \"Kavdo\",\n"
    "  \"phase\": \"36\",\n"
    "  \"nothing\": null,\n"
    "  \"inner\": {\"x\": 1},\n"
    "  \"list\": [\"a\", \"b\"],\n"
    "  \"extra\": {\"whatever\": [1, 2]}\n"
    "}";

TEST(StrictJsonObjectReader, ReportsMissingWrongAndNullFields) {
  auto root = json::parse(kRecord);
  ASSERT_TRUE(root) << json::describe(root.error());
  auto obj = root->object("struct Record");
  ASSERT_TRUE(obj);

  EXPECT_EQ(obj->required_string("name").value(), "Kavdo");
  EXPECT_EQ(json::describe(obj->required<std::uint8_t>("phase").error()),
            "invalid type: string \"36\", expected u8 at line 3 column 15");
  EXPECT_EQ(json::describe(obj->required_string("title").error()),
            "missing field `title` at line 8 column 1");
  EXPECT_EQ(json::describe(obj->required_string("nothing").error()),
            "invalid type: null, expected a string at line 4 column 17");

  // optional: absent is fine, null is not; nullable: both are fine.
  EXPECT_EQ(obj->optional<std::string>("title").value(), std::nullopt);
  EXPECT_EQ(json::describe(obj->optional<std::string>("nothing").error()),
            "invalid type: null, expected a string at line 4 column 17");
  EXPECT_EQ(obj->nullable<std::string>("nothing").value(), std::nullopt);
  EXPECT_EQ(obj->nullable<std::string>("name").value(), "Kavdo");
  // Optional covers absence and nothing more: a field that is present with the wrong type is still
  // an error.
  EXPECT_EQ(json::describe(obj->optional<bool>("name").error()),
            "invalid type: string \"Kavdo\", expected a boolean at line 2 column 17");

  // The second argument names the expected shape in error sentences, as the failed read of "name"
  // as an object shows further down.
  auto inner = obj->required_object("inner", "struct Inner");
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->required<std::uint32_t>("x").value(), 1u);
  EXPECT_EQ(json::describe(inner->required<std::uint32_t>("y").error()),
            "missing field `y` at line 5 column 19");
  EXPECT_EQ(json::describe(obj->required_object("name", "struct Inner").error()),
            "invalid type: string \"Kavdo\", expected struct Inner at line 2 column 17");
  EXPECT_EQ(obj->optional_object("absent").value(), std::nullopt);

  EXPECT_EQ(obj->required<std::vector<std::string>>("list").value(),
            (std::vector<std::string>{"a", "b"}));
  // Elements are checked one by one, and the error points at the first that does not fit: "a",
  // ending at column 14, rather than the array as a whole.
  EXPECT_EQ(json::describe(obj->required<std::vector<std::uint8_t>>("list").error()),
            "invalid type: string \"a\", expected u8 at line 6 column 14");
  EXPECT_EQ(json::describe(obj->required_array("inner").error()),
            "invalid type: map, expected a sequence at line 5 column 19");
  EXPECT_EQ(json::describe(root->as<std::string>().error()),
            "invalid type: map, expected a string at line 8 column 1");
}

TEST(StrictJsonObjectReader, UnknownKeysIgnoredUnlessRefused) {
  auto root = json::parse(kRecord);
  ASSERT_TRUE(root);
  auto obj = root->object();
  ASSERT_TRUE(obj);
  // The reader does not complain about extra keys by itself; a caller has to ask for the check.
  // Listing all six keys passes, and leaving out "extra" makes it the unknown one, placed at the
  // closing quote of the key.
  EXPECT_TRUE(obj->reject_unknown({"name", "phase", "nothing", "inner", "list", "extra"}));
  EXPECT_EQ(
      json::describe(obj->reject_unknown({"name", "phase", "nothing", "inner", "list"}).error()),
      "unknown field `extra`, expected one of `name`, `phase`, `nothing`, `inner`, `list` "
      "at line 7 column 9");
}

TEST(StrictJsonObjectReader, ReadsRecordsGivenAsArrays) {
  const auto read = [](const std::string& text) -> std::string {
    auto root = json::parse(text);
    if (!root) return json::describe(root.error());
    // The order of these names matters for array input: element 0 is read as "first" and element 1
    // as "second". Objects are matched by name, so their order is free.
    static constexpr std::string_view kFields[] = {"first", "second"};
    auto rec = root->record("struct Pair", kFields);
    if (!rec) return json::describe(rec.error());
    auto first = rec->required_string("first");
    if (!first) return json::describe(first.error());
    auto second = rec->optional<std::uint8_t>("second");
    if (!second) return json::describe(second.error());
    // The first star unwraps the read result and the second the optional inside it. A dash stands
    // for an absent field.
    return *first + "/" + (*second ? std::to_string(**second) : "-");
  };
  EXPECT_EQ(read("{\"second\": 2, \"first\": \"a\"}"), "a/2");
  EXPECT_EQ(read("[\"a\", 2]"), "a/2");
  // A short array is accepted as long as the fields it lacks are optional to the caller.
  EXPECT_EQ(read("[\"a\"]"), "a/-");
  EXPECT_EQ(read("[]"),
            "invalid length 0, expected 2 elements, missing `first` at line 1 column 2");
  // Surplus elements are refused instead of ignored, with the position at the closing bracket.
  EXPECT_EQ(read("[\"a\", 2, 3]"),
            "invalid length 3, expected struct Pair with 2 elements at line 1 column 11");
  // Swapped elements are not matched up by type: 2 lands in "first", which has to be a string.
  EXPECT_EQ(read("[2, \"a\"]"), "invalid type: integer `2`, expected a string at line 1 column 2");
  EXPECT_EQ(read("\"a\""), "invalid type: string \"a\", expected struct Pair at line 1 column 3");
}

// Each fault is told apart by its kind; the position travels beside the sentence.
TEST(StrictJsonErrors, CarryTheirKindAndPosition) {
  using K = json::ErrorKind;
  static constexpr std::string_view kPair[] = {"first", "second"};
  // Runs the stages in a fixed order and returns the kind from the first that fails, or nullopt
  // when the text passes them all. Unknown keys are checked before the typed read.
  const auto kind_of = [](const std::string& text) -> std::optional<K> {
    // A limit of 4 lets the case with five nested arrays fail in the parser, before its shape is
    // looked at.
    auto root = json::parse(text, json::ParseOptions{.max_depth = 4});
    if (!root) return root.error().kind;
    auto rec = root->record("struct Pair", kPair);
    if (!rec) return rec.error().kind;
    if (auto known = rec->reject_unknown(kPair); !known) return known.error().kind;
    auto first = rec->required<std::uint8_t>("first");
    if (!first) return first.error().kind;
    return std::nullopt;
  };
  // Each text is built to pass the stages before the one it aims at. For example, {"second": 1}
  // parses and holds no unknown key, so it gets as far as the typed read and fails there as a
  // missing field.
  const std::pair<std::string, std::optional<K>> cases[] = {
      {R"({"first": 1})", std::nullopt},
      {R"({"first": )", K::Syntax},
      {R"({"first": 1} 2)", K::TrailingCharacters},
      {R"({"first": 1, "first": 2})", K::DuplicateField},
      {"[[[[[1]]]]]", K::RecursionLimit},
      {R"({"first": "1"})", K::InvalidType},
      {R"({"first": 256})", K::InvalidValue},
      {"[1, 2, 3]", K::InvalidLength},
      {R"({"second": 1})", K::MissingField},
      {R"({"first": 1, "third": 1})", K::UnknownField},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(kind_of(text), kind) << text;

  auto root = json::parse("{\n  \"a\": true}");
  ASSERT_TRUE(root);
  const json::Error error = root->object()->required<std::string>("a").error();
  EXPECT_EQ(error.message, "invalid type: boolean `true`, expected a string");
  EXPECT_EQ(error.position, (json::Position{2, 11}));
  // With an empty position, describe() returns the bare message and adds no line or column.
  EXPECT_EQ(json::describe(json::Error{K::Syntax, "expected value", {}}), "expected value");
}

TEST(StrictJsonValue, DescribesLongAndOddStringsBriefly) {
  // The text is 210 bytes long: an opening quote, 200 letters, a 2-byte and a 6-byte escape, and
  // the closing quote. That last byte gives the column expected below.
  auto root = json::parse("\"" + std::string(200, 'x') + "\\n\\u0001\"");
  ASSERT_TRUE(root);
  const std::string message = json::describe(root->as<bool>().error());
  // The quoted string is cut after 64 characters and marked with an ellipsis, so a huge value
  // cannot flood an error message.
  EXPECT_EQ(message, "invalid type: string \"" + std::string(64, 'x') +
                         "\xE2\x80\xA6\", expected a boolean at line 1 column 210");
  auto odd = json::parse("\"a\\\"b\\n\\u0001\"");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->describe(), "string \"a\\\"b\\n\\u{1}\"");
}

}  // namespace
