/*
 * Parses JSON text into a tree of values that remember where they ended, and offers typed reads
 * that report a wrong type, range or field together with that place. A text goes first to a fast
 * reader for plain input; if that gives up, nlohmann's SAX parser reads it again from the start
 * and drives a handler that builds the same tree or records the first error. Both readers must
 * agree on positions, number texts, duplicate keys and depth, since callers cannot tell which one
 * ran. The readers for objects only borrow from the tree, so it has to outlive them.
 */
#include "ty/core/strict_json.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "ty/core/text.hpp"

namespace ty::core::json {
namespace {

// Objects with more members than this check their keys through a hash set.
constexpr std::size_t kLinearKeyCheck = 16;
// Strings quoted in error messages are cut to this many characters.
constexpr std::size_t kQuotedChars = 64;

// How far nlohmann's lexer has read. It reads one character past a number
// (and only there), so a number ends one byte before the read position unless
// the input ran out.
struct ReadState {
  std::size_t consumed = 0;
  bool reached_end = false;
};

// Byte iterator over the text that keeps ReadState up to date; nlohmann reads
// through it with iterator_input_adapter.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // Copies share one ReadState through the pointer, so the count stays right when nlohmann copies
  // its iterators.
  TrackingIterator(const char* at, ReadState* state) : at_(at), state_(state) {}

  reference operator*() const { return *at_; }
  TrackingIterator& operator++() {
    ++at_;
    ++state_->consumed;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator before = *this;
    ++*this;
    return before;
  }
  // Although const, the comparison has a side effect: it records that the input ran out, which
  // number_last_byte needs.
  bool operator==(const TrackingIterator& other) const {
    const bool same = at_ == other.at_;
    if (same) state_->reached_end = true;  // the adapter compares with the end only
    return same;
  }

 private:
  const char* at_;
  ReadState* state_;
};

// Turns byte offsets into lines and columns, scanning the text once as the
// parser moves forward.
class LineCounter {
 public:
  explicit LineCounter(std::string_view text) : text_(text) {}

  Position at(std::size_t offset) {
    if (offset < scanned_) {  // never expected; start over rather than guess
      scanned_ = 0;
      line_ = 1;
      line_start_ = 0;
    }
    // An offset may lie at or past the end, as it does when input is missing; only the scan is
    // limited to the text.
    const std::size_t limit = std::min(offset, text_.size());
    while (scanned_ < limit) {
      const void* newline = std::memchr(text_.data() + scanned_, '\n', limit - scanned_);
      if (newline == nullptr) {
        scanned_ = limit;
        break;
      }
      scanned_ = static_cast<std::size_t>(static_cast<const char*>(newline) - text_.data()) + 1;
      ++line_;
      line_start_ = scanned_;
    }
    return {line_, offset - line_start_ + 1};
  }

 private:
  std::string_view text_;
  std::size_t scanned_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
};

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool is_json_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t chars = 0;
  for (std::size_t offset = 0; offset < text.size(); ++chars) {
    // Tested before the next character is decoded, so a text of exactly 64 characters is shown
    // whole and only a longer one gets the ellipsis.
    if (chars == kQuotedChars) {
      out += "\xE2\x80\xA6";  // …
      break;
    }
    const Utf8Char c = decode_utf8_char(text, offset);
    if (c.code == '"' || c.code == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c.code));
    } else if (c.code == '\n') {
      out += "\\n";
    } else if (c.code == '\r') {
      out += "\\r";
    } else if (c.code == '\t') {
      out += "\\t";
    } else if (c.code < 0x20 || c.code == 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u{";
      if (c.code >= 0x10) out.push_back(kHex[c.code >> 4]);
      out.push_back(kHex[c.code & 0xF]);
      out.push_back('}');
    } else {
      out.append(text.substr(offset, c.length));
    }
    offset += c.length;
  }
  out.push_back('"');
}

}  // namespace

std::string position_suffix(Position position) {
  if (position.line == 0) return {};
  return " at line " + std::to_string(position.line) + " column " + std::to_string(position.column);
}

std::string describe(const Error& error) {
  return error.message + position_suffix(error.position);
}

// The SAX handler that builds the tree.
class TreeBuilder {
 public:
  using BinaryType = nlohmann::json::binary_t;

  // Keeps references to the text and to the ReadState that the iterators update, so both must
  // outlive the builder.
  TreeBuilder(std::string_view text, const ReadState& read, std::size_t max_depth)
      : text_(text), read_(read), lines_(text), max_depth_(max_depth) {}

  bool null() {
    // The lexer has just consumed the token, so the last byte read is the token's last byte.
    // Numbers are the exception and use number_last_byte.
    add_value(Kind::Null, last_byte());
    return true;
  }
  bool boolean(bool value) {
    add_value(Kind::Boolean, last_byte()).boolean_ = value;
    return true;
  }
  bool number_integer(std::int64_t value) { return add_number(std::to_string(value)); }
  bool number_unsigned(std::uint64_t value) { return add_number(std::to_string(value)); }
  // Keeps the source text, not the double. nlohmann also reports integers beyond 64 bits here:
  // 18446744073709551616 would lose digits as a double, but its text still lets read_unsigned
  // return it exactly.
  bool number_float(double /*value*/, const std::string& raw) { return add_number(raw); }
  bool string(std::string& value) {
    add_value(Kind::String, last_byte()).text_ = std::move(value);
    return true;
  }
  bool binary(BinaryType& /*value*/) {
    return fail(ErrorKind::Syntax, "binary values are not JSON", last_byte());
  }

  bool start_object(std::size_t /*size*/) { return open(Kind::Object); }
  bool start_array(std::size_t /*size*/) { return open(Kind::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& key) {
    Open& object = open_.back();
    const Position at = lines_.at(last_byte());
    // Checked before the value is read, so the error points at the second key and the tree never
    // holds two members of one name.
    if (is_duplicate(object, key))
      return fail(ErrorKind::DuplicateField, "duplicate field `" + key + "`", at);
    // Held until add_value creates the member, because the SAX interface reports key and value in
    // separate calls.
    pending_key_ = std::move(key);
    pending_key_position_ = at;
    return true;
  }

  // For FastReader, which builds the same tree.
  static void set(Value& value, Kind kind, Position position) {
    value.kind_ = kind;
    value.position_ = position;
  }
  static Kind kind_of(const Value& value) { return value.kind_; }
  static bool& boolean_of(Value& value) { return value.boolean_; }
  static std::string& text_of(Value& value) { return value.text_; }
  static std::vector<Value>& items_of(Value& value) { return value.items_; }
  static std::vector<Member>& members_of(Value& value) { return value.members_; }
  // Whether the last member's key is one of the members' before it; `keys` is made
  // once the object has grown past kLinearKeyCheck members.
  static bool is_duplicate_key(const std::vector<Member>& members,
                               std::unique_ptr<std::unordered_set<std::string>>& keys) {
    const std::string& key = members.back().key;
    // insert reports false when the key was already there. From here on the set has to receive
    // every new key.
    if (keys) return !keys->insert(key).second;
    // The new key is itself the last member, so the scan stops one short of it.
    for (std::size_t i = 0; i + 1 < members.size(); ++i) {
      if (members[i].key == key) return true;
    }
    if (members.size() > kLinearKeyCheck) {
      keys = std::make_unique<std::unordered_set<std::string>>();
      // Runs at the 17th member and puts that one in too, so the next call can rely on the set
      // alone.
      for (const Member& member : members) keys->insert(member.key);
    }
    return false;
  }

  bool parse_error(std::size_t /*position*/, const std::string& last_token,
                   const nlohmann::detail::exception& error) {
    // The first error wins; a later one would only be a consequence.
    if (!error_) error_ = describe_syntax_error(error, last_token);
    return false;
  }

  Result<Value> result(bool parsed) {
    // A recorded error goes before the general "stopped early" one, because it says what was
    // wrong. The tree is moved out at the end, so this may be called only once.
    if (error_) return std::unexpected(std::move(*error_));
    if (!parsed || !root_done_)
      return std::unexpected(Error{ErrorKind::ReaderFailed, "JSON reader stopped early", {}});
    return std::move(root_);
  }

 private:
  struct Open {
    // Points into the parent's vector. It stays valid because the parent gets no new element while
    // this container is open; a sibling can be added only after close has popped the entry.
    Value* value;
    // Keys seen so far, once the object has grown past kLinearKeyCheck members.
    std::unique_ptr<std::unordered_set<std::string>> keys;
  };

  // Offset of the last byte read, and of the last byte of a number just read.
  std::size_t last_byte() const { return read_.consumed == 0 ? 0 : read_.consumed - 1; }
  std::size_t number_last_byte() const {
    // In "[12]" the closing bracket has already been read when the number is reported: consumed is
    // 4, the number ends before offset 3 and its last digit is at 2. For "12" alone the input ran
    // out, so consumed is 2 and the last digit is at 1.
    const std::size_t end = read_.reached_end ? read_.consumed : read_.consumed - 1;
    return end == 0 ? 0 : end - 1;
  }

  bool fail(ErrorKind kind, std::string message, Position at) {
    if (!error_) error_ = Error{kind, std::move(message), at};
    return false;
  }
  bool fail(ErrorKind kind, std::string message, std::size_t offset) {
    return fail(kind, std::move(message), lines_.at(offset));
  }

  bool is_duplicate(Open& object, const std::string& key) {
    const auto& members = object.value->members_;
    // Unlike is_duplicate_key, this runs before the key becomes a member, so the key is compared
    // with all members and counted separately below.
    if (object.keys) return !object.keys->insert(key).second;
    for (const Member& member : members)
      if (member.key == key) return true;
    if (members.size() + 1 > kLinearKeyCheck) {
      object.keys = std::make_unique<std::unordered_set<std::string>>();
      for (const Member& member : members) object.keys->insert(member.key);
      object.keys->insert(key);
    }
    return false;
  }

  // Places a new value in the open container (or as the root).
  Value& add_value(Kind kind, std::size_t last_byte_offset) {
    Value* slot = nullptr;
    if (open_.empty()) {
      slot = &root_;
      // A scalar root is complete at once. For a container, close sets the flag and moves
      // root_end_ to its real end.
      root_done_ = kind != Kind::Object && kind != Kind::Array;
      root_end_ = last_byte_offset + 1;
    } else if (Value* parent = open_.back().value; parent->kind_ == Kind::Array) {
      slot = &parent->items_.emplace_back();
    } else {
      Member& member = parent->members_.emplace_back();
      // Takes over the key that the preceding key call left behind.
      member.key = std::move(pending_key_);
      member.key_position = pending_key_position_;
      slot = &member.value;
    }
    slot->kind_ = kind;
    // For a container this is the opening bracket for now; close replaces it.
    slot->position_ = lines_.at(last_byte_offset);
    return *slot;
  }

  bool add_number(std::string text) {
    add_value(Kind::Number, number_last_byte()).text_ = std::move(text);
    return true;
  }

  bool open(Kind kind) {
    // The depth is the number of containers already open, so exactly max_depth_ levels are
    // allowed. The test comes before add_value, so no refused container enters the tree.
    if (open_.size() >= max_depth_)
      return fail(ErrorKind::RecursionLimit, "recursion limit exceeded", last_byte());
    Value& value = add_value(kind, last_byte());
    open_.push_back(Open{&value, nullptr});
    return true;
  }

  bool close() {
    // A container's final position is its closing bracket, so a missing field is reported at the
    // end of the object that lacks it.
    open_.back().value->position_ = lines_.at(last_byte());
    open_.pop_back();
    if (open_.empty()) {
      root_done_ = true;
      root_end_ = last_byte() + 1;
    }
    return true;
  }

  Error describe_syntax_error(const nlohmann::detail::exception& error, std::string_view token) {
    // The cause is recognised by phrases in nlohmann's message text, so a library version with
    // other wording can change which branch is taken.
    const std::string_view what = error.what();
    // With a complete root, whatever the library complains about can only be trailing text. In "{}
    // x" root_end_ is 2, and skipping the space leads to the x at offset 3.
    if (root_done_) {
      // Something follows the complete value: point at its first byte.
      std::size_t at = root_end_;
      while (at < text_.size() && is_json_white_space(text_[at])) ++at;
      return Error{ErrorKind::TrailingCharacters, "trailing characters", lines_.at(at)};
    }
    std::string message;
    if (contains(what, "missing closing quote")) {
      message = "EOF while parsing a string";
    } else if (contains(what, "unexpected end of input")) {
      message = contains(what, "parsing value")   ? "EOF while parsing a value"
                : contains(what, "parsing array") ? "EOF while parsing a list"
                                                  : "EOF while parsing an object";
    } else if (contains(what, "control character")) {
      message = "control character (\\u0000-\\u001F) found while parsing a string";
    } else if (contains(what, "UTF-8") || contains(what, "surrogate")) {
      message = "invalid unicode code point";
    } else if (contains(what, "\\u' must be followed") || contains(what, "after backslash")) {
      message = "invalid escape";
    } else if (contains(what, "number overflow")) {
      message = "number out of range";
    } else if (contains(what, "invalid number")) {
      message = "invalid number";
    } else if (contains(what, "object key")) {
      message = "key must be a string";
    } else if (contains(what, "object separator")) {
      message = "expected `:`";
    } else if (contains(what, "expected '}'")) {
      message = "expected `,` or `}`";
    } else if (contains(what, "expected ']'")) {
      message = "expected `,` or `]`";
    } else {
      message = "expected value";
    }
    // A complete number in the wrong place was read one byte too far.
    const bool after_number =
        !token.empty() &&
        (token.front() == '-' || (token.front() >= '0' && token.front() <= '9')) &&
        message != "invalid number";
    const Position at = read_.consumed == 0 ? Position{1, 0}
                        : after_number      ? lines_.at(number_last_byte())
                                            : lines_.at(last_byte());
    return Error{ErrorKind::Syntax, std::move(message), at};
  }

  std::string_view text_;
  const ReadState& read_;
  LineCounter lines_;
  std::size_t max_depth_;

  Value root_;
  bool root_done_ = false;
  std::size_t root_end_ = 0;  // offset just past the root value, once done
  std::vector<Open> open_;
  // Only meaningful between key and the add_value call that follows it.
  std::string pending_key_;
  Position pending_key_position_{};
  std::optional<Error> error_;
};

// A reader for the texts the program exchanges most, and the long strings in them (a
// sealed message's hex, a picture's base64), that copies runs of plain characters at
// once. It builds exactly the tree TreeBuilder builds, positions included, but only
// for texts it fully understands: well-formed JSON whose numbers are integers of up to
// 18 digits. On anything else (an error to report, a fraction, a larger number) it
// gives up, and the full reader reads the text again and says what is wrong.
class FastReader {
 public:
  // Starts its own line count, so a failed attempt leaves nothing behind for the full reader.
  FastReader(std::string_view text, std::size_t max_depth)
      : text_(text), lines_(text), max_depth_(max_depth) {}

  std::optional<Value> read() {
    Value root;
    skip_white_space();
    if (!value(root, 0)) return std::nullopt;
    skip_white_space();
    // Leftover text is not reported here; giving up lets the full reader produce the "trailing
    // characters" error.
    if (at_ != text_.size()) return std::nullopt;
    return root;
  }

 private:
  void skip_white_space() {
    while (at_ < text_.size() && is_json_white_space(text_[at_])) ++at_;
  }

  // Chooses by the first byte, with at_ already past any white space. `depth` is the number of
  // containers around the value, 0 for the root.
  bool value(Value& out, std::size_t depth) {
    if (at_ >= text_.size()) return false;
    switch (text_[at_]) {
      case '{':
        return object(out, depth);
      case '[':
        return array(out, depth);
      case '"':
        if (!string(TreeBuilder::text_of(out))) return false;
        // at_ is already past the closing quote, so the quote itself is one byte back.
        TreeBuilder::set(out, Kind::String, lines_.at(at_ - 1));
        return true;
      case 't':
        return literal(out, "true", Kind::Boolean, true);
      case 'f':
        return literal(out, "false", Kind::Boolean, false);
      case 'n':
        return literal(out, "null", Kind::Null, false);
      default:
        return number(out);
    }
  }

  bool literal(Value& out, std::string_view word, Kind kind, bool truth) {
    // A text that ends too early simply compares unequal. In "truex" the word matches, and the
    // caller then fails on the x.
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    TreeBuilder::set(out, kind, lines_.at(at_ - 1));
    TreeBuilder::boolean_of(out) = truth;
    return true;
  }

  // An integer of at most 18 digits; its text is the number's shortest form, as the
  // full reader writes it ("-0" becomes "0").
  bool number(Value& out) {
    const std::size_t start = at_;
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    const std::size_t digits = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    const std::size_t count = at_ - digits;
    // Every 18-digit integer fits in 64 signed bits, so the conversion below cannot overflow. A
    // zero count also catches bytes that start no JSON value, since value sends everything unknown
    // here. "0" passes and "01" does not.
    if (count == 0 || count > 18 || (text_[digits] == '0' && count > 1)) return false;
    // Without this test the digits before a point or exponent would be taken for the whole number.
    if (at_ < text_.size() && (text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E')) {
      return false;
    }
    std::int64_t number = 0;
    std::from_chars(text_.data() + start, text_.data() + at_, number);
    TreeBuilder::set(out, Kind::Number, lines_.at(at_ - 1));
    TreeBuilder::text_of(out) = std::to_string(number);
    return true;
  }

  // The string that starts at the quote under at_, into `out`; at_ ends past its
  // closing quote.
  bool string(std::string& out) {
    ++at_;
    while (true) {
      const std::size_t run = at_;
      while (at_ < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[at_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++at_;
      }
      // Appends the whole plain run at once; it may be empty, as between two escapes. The byte
      // that ended the run then decides what follows.
      out.append(text_.data() + run, at_ - run);
      if (at_ >= text_.size()) return false;
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      // JSON allows control characters in strings only as escapes.
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape(out)) return false;
      } else if (!utf8_sequence(out)) {
        return false;
      }
    }
  }

  bool escape(std::string& out) {
    // Needs the byte after the backslash, which is read next.
    if (at_ + 1 >= text_.size()) return false;
    const char kind = text_[at_ + 1];
    at_ += 2;
    switch (kind) {
      case '"':
        out.push_back('"');
        return true;
      case '\\':
        out.push_back('\\');
        return true;
      case '/':
        out.push_back('/');
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    auto code = hex4();
    if (!code) return false;
    // A low surrogate is valid only as the second half of a pair.
    if (*code >= 0xDC00 && *code <= 0xDFFF) return false;
    if (*code >= 0xD800 && *code <= 0xDBFF) {
      if (text_.substr(at_, 2) != "\\u") return false;
      at_ += 2;
      const auto low = hex4();
      if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
      *code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
    }
    append_utf8(out, *code);
    return true;
  }

  std::optional<std::uint32_t> hex4() {
    // A failure further down can leave at_ in the middle of the digits; that does no harm because
    // each failure abandons the whole read.
    if (at_ + 4 > text_.size()) return std::nullopt;
    std::uint32_t code = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      code <<= 4;
      if (c >= '0' && c <= '9')
        code |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        code |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        code |= static_cast<std::uint32_t>(c - 'A' + 10);
      else
        return std::nullopt;
    }
    return code;
  }

  static void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      // U+20AC splits into 2, 0x02 and 0x2C, which gives the bytes E2 82 AC.
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }

  // One well-formed UTF-8 sequence of two to four bytes, copied as it is.
  bool utf8_sequence(std::string& out) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text_[at_ + i]); };
    const Utf8Lead rule = utf8_lead(byte(0));
    const std::size_t length = rule.length;
    // A length below 2 means the byte cannot start a multi-byte sequence.
    if (length < 2) return false;
    if (at_ + length > text_.size()) return false;
    // The second byte has limits of its own because UTF-8 narrows it after some lead bytes: after
    // E0 it must be A0 to BF, which rules out overlong forms. Later bytes need only be 80 to BF.
    if (byte(1) < rule.second_min || byte(1) > rule.second_max) return false;
    for (std::size_t i = 2; i < length; ++i) {
      if (byte(i) < 0x80 || byte(i) > 0xBF) return false;
    }
    out.append(text_.data() + at_, length);
    at_ += length;
    return true;
  }

  bool object(Value& out, std::size_t depth) {
    // The same limit as in TreeBuilder::open: with a maximum of 1 the root container is allowed
    // and nothing may be nested in it.
    if (depth >= max_depth_) return false;
    // The position stays empty until close fills it in.
    TreeBuilder::set(out, Kind::Object, {});
    auto& members = TreeBuilder::members_of(out);
    std::unique_ptr<std::unordered_set<std::string>> keys;
    ++at_;
    skip_white_space();
    if (at_ < text_.size() && text_[at_] == '}') return close(out);
    while (true) {
      if (at_ >= text_.size() || text_[at_] != '"') return false;
      // Added before its key is read, as is_duplicate_key expects. The reference stays valid
      // through the value call because that call adds nothing to this vector.
      Member& member = members.emplace_back();
      if (!string(member.key)) return false;
      member.key_position = lines_.at(at_ - 1);
      if (TreeBuilder::is_duplicate_key(members, keys)) return false;
      skip_white_space();
      if (at_ >= text_.size() || text_[at_] != ':') return false;
      ++at_;
      skip_white_space();
      if (!value(member.value, depth + 1)) return false;
      skip_white_space();
      if (at_ >= text_.size()) return false;
      if (text_[at_] == '}') return close(out);
      if (text_[at_] != ',') return false;
      ++at_;
      // The loop now insists on a quote, so a comma before the closing brace is refused.
      skip_white_space();
    }
  }

  bool array(Value& out, std::size_t depth) {
    if (depth >= max_depth_) return false;
    TreeBuilder::set(out, Kind::Array, {});
    auto& items = TreeBuilder::items_of(out);
    ++at_;
    skip_white_space();
    if (at_ < text_.size() && text_[at_] == ']') return close(out);
    while (true) {
      // After a comma a closing bracket ends up in number, finds no digits and fails, so "[1,]" is
      // refused.
      if (!value(items.emplace_back(), depth + 1)) return false;
      skip_white_space();
      if (at_ >= text_.size()) return false;
      if (text_[at_] == ']') return close(out);
      if (text_[at_] != ',') return false;
      ++at_;
      skip_white_space();
    }
  }

  // The closing bracket under at_: the container's position.
  bool close(Value& out) {
    // set writes kind and position together, so the kind is passed back unchanged.
    TreeBuilder::set(out, TreeBuilder::kind_of(out), lines_.at(at_));
    ++at_;
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  LineCounter lines_;
  std::size_t max_depth_;
};

Result<Value> parse(std::string_view text, ParseOptions options) {
  // nlohmann skips a byte-order mark; a JSON text must not begin with one.
  if (!text.empty() && text.front() == '\xEF')
    return std::unexpected(Error{ErrorKind::Syntax, "expected value", {1, 1}});
  // Giving up is not an error yet; the text is then read again below. The depth limit has to be
  // the same for both readers.
  if (auto fast = FastReader(text, options.max_depth).read()) return std::move(*fast);
  try {
    // Shared by the builder and both iterators, so it is declared before them and outlives them.
    ReadState read;
    TreeBuilder builder(text, read, options.max_depth);
    const TrackingIterator first(text.data(), &read);
    const TrackingIterator last(text.data() + text.size(), &read);
    const bool parsed =
        nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
    // sax_parse returns false after an error, and the builder holds the details.
    return builder.result(parsed);
  } catch (const std::exception& error) {
    // Exceptions raised while reading, such as a failed allocation, become an ordinary error
    // without a position.
    return std::unexpected(
        Error{ErrorKind::ReaderFailed, std::string("JSON reader failed: ") + error.what(), {}});
  }
}

// ---- Value ----

bool Value::is_integer_number() const {
  // Judged by spelling, not by value: "1.0" and "1e3" are not integers, while a digit string too
  // long for 64 bits still is.
  return kind_ == Kind::Number && text_.find_first_of(".eE") == std::string::npos;
}

std::string Value::describe() const {
  switch (kind_) {
    case Kind::Null:
      return "null";
    case Kind::Boolean:
      return boolean_ ? "boolean `true`" : "boolean `false`";
    case Kind::Number:
      return (is_integer_number() ? "integer `" : "floating point `") + text_ + "`";
    case Kind::String: {
      std::string out = "string ";
      append_quoted(out, text_);
      return out;
    }
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "value";
}

Error Value::invalid_type(std::string_view expected) const {
  // For a value of the wrong kind; invalid_value is for the right kind outside the accepted range.
  return {ErrorKind::InvalidType,
          "invalid type: " + describe() + ", expected " + std::string(expected), position_};
}

Error Value::invalid_value(std::string_view expected) const {
  return {ErrorKind::InvalidValue,
          "invalid value: " + describe() + ", expected " + std::string(expected), position_};
}

Result<bool> Value::read_bool() const {
  if (kind_ != Kind::Boolean) return std::unexpected(invalid_type("a boolean"));
  return boolean_;
}

Result<std::string> Value::read_string() const {
  if (kind_ != Kind::String) return std::unexpected(invalid_type("a string"));
  return text_;
}

namespace {

// The magnitude of an integer text ("-12" -> 12); nullopt above u128.
std::optional<u128> magnitude(std::string_view digits) {
  // The sign is dropped here, so callers have to look at the first character themselves.
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  return u128_from_string(digits);
}

}  // namespace

Result<u128> Value::read_unsigned(u128 max, std::string_view name) const {
  if (!is_integer_number()) return std::unexpected(invalid_type(name));
  const auto value = magnitude(text_);
  // A negative zero counts as zero and is accepted. An empty optional also differs from zero, but
  // the next line refuses it in any case.
  const bool negative = text_.front() == '-' && value != u128(0u);
  if (!value || negative || *value > max) return std::unexpected(invalid_value(name));
  return *value;
}

Result<std::int64_t> Value::read_signed(std::int64_t min, std::int64_t max,
                                        std::string_view name) const {
  if (!is_integer_number()) return std::unexpected(invalid_type(name));
  const auto value = magnitude(text_);
  const bool negative = text_.front() == '-';
  // |min| and max as magnitudes; a magnitude past them is out of range.
  const u128 limit = negative ? u128(0u) - u128(min) : u128(max);
  // The limit belongs to the sign: with a range of -128 to 127, "-128" is compared with 128 and
  // "128" with 127.
  if (!value || *value > limit) return std::unexpected(invalid_value(name));
  // Negates in unsigned arithmetic, because the magnitude 2^63 of the smallest int64 has no
  // positive signed counterpart.
  if (negative) return static_cast<std::int64_t>(0u - value->low());
  return static_cast<std::int64_t>(value->low());
}

Result<double> Value::read_double(std::string_view name) const {
  if (kind_ != Kind::Number) return std::unexpected(invalid_type(name));
  // from_chars ignores the locale (a Turkish locale writes 1,5). The parser
  // has already refused numbers beyond the double range, so "out of range"
  // here means a magnitude below the smallest double.
  double value = 0;
  const auto [end, error] = std::from_chars(text_.data(), text_.data() + text_.size(), value);
  (void)end;
  // "-1e-400" becomes -0.0, so the sign survives.
  if (error == std::errc::result_out_of_range) return text_.front() == '-' ? -0.0 : 0.0;
  if (error != std::errc()) return std::unexpected(invalid_type(name));
  return value;
}

Result<ObjectReader> Value::object(std::string_view expected) const {
  if (kind_ != Kind::Object) return std::unexpected(invalid_type(expected));
  // The reader keeps a pointer to this value, which must stay alive and in place while the reader
  // is used.
  return ObjectReader(*this);
}

Result<ObjectReader> Value::record(std::string_view expected,
                                   std::initializer_list<std::string_view> fields) const {
  return record(expected, std::span<const std::string_view>(fields.begin(), fields.size()));
}

Result<ObjectReader> Value::record(std::string_view expected,
                                   std::span<const std::string_view> fields) const {
  if (kind_ == Kind::Object) return ObjectReader(*this);
  if (kind_ != Kind::Array) return std::unexpected(invalid_type(expected));
  // Only surplus elements are refused here. A short array passes, and the missing field is
  // reported when it is asked for.
  if (items_.size() > fields.size()) {
    return std::unexpected(Error{ErrorKind::InvalidLength,
                                 "invalid length " + std::to_string(items_.size()) + ", expected " +
                                     std::string(expected) + " with " +
                                     std::to_string(fields.size()) + " elements",
                                 position_});
  }
  // Array elements are matched to fields by order: with the fields id and name, [7] gives id the 7
  // and leaves name missing. The names are copied because the caller's list may be temporary.
  return ObjectReader(*this, std::vector<std::string>(fields.begin(), fields.end()));
}

Result<std::span<const Value>> Value::array(std::string_view expected) const {
  if (kind_ != Kind::Array) return std::unexpected(invalid_type(expected));
  // Borrows the items without copying, so the span is valid only as long as this value.
  return std::span<const Value>(items_);
}

// ---- ObjectReader ----

ObjectReader::ObjectReader(const Value& object, std::vector<std::string> fields)
    : object_(&object), fields_(std::move(fields)) {}

const Value* ObjectReader::find(std::string_view key) const {
  if (object_->kind() == Kind::Array) {
    const auto& items = object_->items();
    // Stops at the shorter of the two lists, so a name beyond a short array counts as absent.
    for (std::size_t i = 0; i < fields_.size() && i < items.size(); ++i)
      if (fields_[i] == key) return &items[i];
    return nullptr;
  }
  // The first match is the only one, since both readers refuse duplicate keys.
  for (const Member& member : object_->members())
    if (member.key == key) return &member.value;
  return nullptr;
}

Result<const Value*> ObjectReader::required_value(std::string_view key) const {
  if (const Value* value = find(key)) return value;
  return std::unexpected(missing_field(key));
}

Error ObjectReader::missing_field(std::string_view key) const {
  if (object_->kind() == Kind::Array) {
    // An array has no field names of its own, so the message gives both lengths as well as the
    // name.
    return {ErrorKind::MissingField,
            "invalid length " + std::to_string(object_->items().size()) + ", expected " +
                std::to_string(fields_.size()) + " elements, missing `" + std::string(key) + "`",
            object_->position()};
  }
  return {ErrorKind::MissingField, "missing field `" + std::string(key) + "`", object_->position()};
}

Result<ObjectReader> ObjectReader::required_object(std::string_view key,
                                                   std::string_view expected) const {
  auto value = required_value(key);
  if (!value) return std::unexpected(std::move(value.error()));
  return (*value)->object(expected);
}

Result<std::optional<ObjectReader>> ObjectReader::optional_object(std::string_view key,
                                                                  std::string_view expected) const {
  const Value* value = find(key);
  // Only an absent key gives an empty result. A null that is present goes on to object and fails
  // there as a wrong type.
  if (value == nullptr) return std::optional<ObjectReader>{};
  auto reader = value->object(expected);
  if (!reader) return std::unexpected(std::move(reader.error()));
  return std::optional<ObjectReader>(std::move(*reader));
}

Result<std::span<const Value>> ObjectReader::required_array(std::string_view key,
                                                            std::string_view expected) const {
  auto value = required_value(key);
  if (!value) return std::unexpected(std::move(value.error()));
  return (*value)->array(expected);
}

Result<void> ObjectReader::reject_unknown(std::initializer_list<std::string_view> known) const {
  return reject_unknown(std::span<const std::string_view>(known.begin(), known.size()));
}

Result<void> ObjectReader::reject_unknown(std::span<const std::string_view> known) const {
  // Stops at the first unknown member in document order. A record given as an array has no members
  // to check; record has already limited its length.
  for (const Member& member : object_->members()) {
    bool listed = false;
    for (std::string_view name : known) listed = listed || name == member.key;
    if (listed) continue;
    std::string message = "unknown field `" + member.key + "`, expected one of ";
    for (std::size_t i = 0; i < known.size(); ++i) {
      if (i > 0) message += ", ";
      message += "`" + std::string(known[i]) + "`";
    }
    // Points at the key, not at the member's value.
    return std::unexpected(Error{ErrorKind::UnknownField, std::move(message), member.key_position});
  }
  return {};
}

}  // namespace ty::core::json
