#pragma once
// Compact JSON output for the file-transfer records: no white space, keys in
// the order they are written, strings escaped minimally (quote, backslash,
// \b \t \n \f \r, other controls as \u00xx; everything else, "/" and non-ASCII
// included, as UTF-8). A string that is not valid UTF-8 makes the whole text
// invalid, which the caller turns into its error.
//
//   JsonTextWriter w;
//   w.begin_object();
//   w.key("type"); w.string("accept");
//   w.key("transfer_id"); w.string(id);
//   w.end_object();
//   if (!w.valid()) ...;  std::string text = std::move(w).take();
#include <cstdint>
#include <string>
#include <string_view>

namespace ty::protocol::files {

class JsonTextWriter {
 public:
  explicit JsonTextWriter(std::size_t reserve = 128) { out_.reserve(reserve); }

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);
  void string(std::string_view text);
  void number(std::uint64_t value);
  void boolean(bool value);
  void null();

  // False once a string that is not valid UTF-8 was written.
  [[nodiscard]] bool valid() const { return valid_; }
  std::string take() && { return std::move(out_); }
  const std::string& text() const { return out_; }

 private:
  void separate();

  std::string out_;
  bool need_comma_ = false;
  bool valid_ = true;
};

}  // namespace ty::protocol::files
