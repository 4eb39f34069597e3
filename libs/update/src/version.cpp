/*
 * Compares version texts by their first three numbers. VersionComponents hands out the leading
 * number of one dot-separated part per call and skips parts without one; parse_version collects up
 * to three, and is_newer_version compares the resulting triples.
 */
#include "ty/update/version.hpp"

#include <limits>

#include "ty/core/text.hpp"

namespace ty::update {
namespace {

// The leading ASCII digits of `part` as a number, when there are any and
// they fit in 64 bits.
std::optional<std::uint64_t> leading_number(std::string_view part) {
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (char c : part) {
    if (c < '0' || c > '9') break;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the value cannot wrap. At 1844674407370955161 a further 5 just
    // fits, while a 6 gives nullopt and the caller skips the whole part.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return value;
}

}  // namespace

// Keeps a view, not a copy, so the text must outlive this object.
VersionComponents::VersionComponents(std::string_view text) : rest_(core::trim_white_space(text)) {}

std::optional<std::uint64_t> VersionComponents::next_version_number() {
  while (!done_) {
    const std::size_t dot = rest_.find('.');
    std::string_view part = rest_.substr(0, dot);
    if (dot == std::string_view::npos) {
      // The last part is not removed from rest_, so this flag is what ends the loop.
      done_ = true;
    } else {
      rest_.remove_prefix(dot + 1);
    }
    if (auto number = leading_number(part)) return number;
  }
  return std::nullopt;
}

VersionTriple parse_version(std::string_view text) {
  VersionComponents components(text);
  VersionTriple triple;
  if (auto n = components.next_version_number()) {
    triple.major = *n;
    if (auto m = components.next_version_number()) {
      triple.minor = *m;
      if (auto p = components.next_version_number()) triple.patch = *p;
    }
  }
  return triple;
}

bool is_newer_version(std::string_view candidate, std::string_view current) {
  return parse_version(candidate) > parse_version(current);
}

}  // namespace ty::update
