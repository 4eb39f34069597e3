/*
 * Turns a comma-separated list of directives into a default minimum level plus a list of target
 * prefixes with minimums of their own, then decides for each event whether it passes. One bad
 * entry makes parse reject the whole text, and from_config then uses "info" instead. The prefixes
 * are put in order once, at the end of parsing, so that enabled can stop at the first one that
 * matches.
 */
#include "ty/core/logging/level_filter.hpp"

#include <algorithm>

namespace ty::core {

namespace {

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    // Folds only A to Z, so the comparison does not depend on the locale.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// The lowest level a directive lets through; 5 for "off".
std::optional<int> parse_level(std::string_view text) {
  static constexpr std::string_view names[] = {"trace", "debug", "info", "warn", "error", "off"};
  for (int i = 0; i < 6; ++i) {
    if (equals_ignoring_case(text, names[i])) return i;
  }
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  return !target.empty() && target.find_first_of(" \t\r\n=,[]{}\"") == std::string_view::npos;
}

}  // namespace

std::optional<LevelFilter> LevelFilter::parse(std::string_view directives) {
  LevelFilter filter;
  bool any = false;
  while (true) {
    const auto comma = directives.find(',');
    const std::string_view entry = trim(directives.substr(0, comma));
    // Empty entries are skipped, so "info,,net=debug," is accepted, but a text made only of blanks
    // and commas leaves `any` false and fails.
    if (!entry.empty()) {
      any = true;
      const auto equals = entry.find('=');
      if (equals == std::string_view::npos) {
        const auto level = parse_level(entry);
        if (!level) return std::nullopt;
        // A later bare level overwrites an earlier one.
        filter.default_min_level_ = *level;
      } else {
        const std::string_view target = trim(entry.substr(0, equals));
        const auto level = parse_level(trim(entry.substr(equals + 1)));
        if (!level || !valid_target(target)) return std::nullopt;
        filter.targets_.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  // Longest target first; among equal targets the later entry wins.
  std::ranges::reverse(filter.targets_);
  // "net=debug,net=warn,net::tls=trace" ends up as net::tls=trace, net=warn, net=debug. The sort
  // must be stable, or the reversal would no longer decide between equal lengths.
  std::ranges::stable_sort(filter.targets_, std::ranges::greater{},
                           [](const TargetDirective& d) { return d.target.size(); });
  return filter;
}

LevelFilter LevelFilter::from_config(std::string_view directives) {
  if (auto filter = parse(directives)) return std::move(*filter);
  return *parse("info");
}

bool LevelFilter::enabled(LogLevel level, std::string_view target) const {
  int min_level = default_min_level_;
  for (const auto& directive : targets_) {
    // This is a plain text prefix: "net" also matches "network".
    if (target.starts_with(directive.target)) {
      min_level = directive.min_level;
      break;
    }
  }
  return static_cast<int>(level) >= min_level;
}

}  // namespace ty::core
