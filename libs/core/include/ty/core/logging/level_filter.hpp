#pragma once
// The global level filter built from the configured log_level text: a
// comma-separated list of bare levels (trace, debug, info, warn, error, off)
// applying to every target, and target=level entries applying to the targets
// that begin with that name. The longest matching target wins; among bare
// levels the last one counts.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ty/core/logging/log.hpp"

namespace ty::core {

class LevelFilter {
 public:
  // Nothing when any entry does not parse (or the text holds no entry at all).
  [[nodiscard]] static std::optional<LevelFilter> parse(std::string_view directives);

  // The filter of `directives`, or of "info" when they do not parse. The
  // fallback is silent: a bad log_level is no start-up failure.
  static LevelFilter from_config(std::string_view directives);

  [[nodiscard]] bool enabled(LogLevel level, std::string_view target) const;

 private:
  // Levels above Error mean "off".
  static constexpr int kOff = 5;

  struct TargetDirective {
    std::string target;
    int min_level;
  };

  int default_min_level_ = kOff;
  std::vector<TargetDirective> targets_;  // longest target first
};

}  // namespace ty::core
