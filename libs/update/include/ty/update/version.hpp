#pragma once
// Package versions: dotted numbers such as 1.4.2, compared as numbers.
//
// A version text is trimmed and split at every "."; each part contributes its
// leading ASCII digits as the next component when there are any and they fit
// in 64 bits, and is skipped otherwise. The first three components are
// major, minor and patch (missing ones are 0, further ones ignored). So
// "2.0.0-rc1" is 2.0.0 and "release-2.0.1" is 0.1.0.
#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ty::update {

struct VersionTriple {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;

  auto operator<=>(const VersionTriple&) const = default;
};

// Walks the components of a version text one at a time.
class VersionComponents {
 public:
  explicit VersionComponents(std::string_view text);
  // The next component, or nullopt when the text has no more.
  [[nodiscard]] std::optional<std::uint64_t> next_version_number();

 private:
  std::string_view rest_;
  bool done_ = false;
};

VersionTriple parse_version(std::string_view text);

// True when `candidate` is a higher (major, minor, patch) than `current`.
bool is_newer_version(std::string_view candidate, std::string_view current);

}  // namespace ty::update
