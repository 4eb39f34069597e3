#pragma once
// Catches the log events of the constructing thread, at every level, in log
// files of a private folder, so a test can read what was logged.
#include <memory>
#include <optional>
#include <string>

#include "ty/core/logging/facility.hpp"
#include "ty/testing/temp_dir.hpp"

namespace ty::testing {

// Events go to this capture from construction until it is destroyed; other
// threads and other captures are not affected. Throws std::runtime_error when
// the log files cannot be opened.
class LogCapture {
 public:
  LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines written so far to each category's file.
  std::string general() const;
  std::string network() const;
  std::string security() const;
  // All three, general first.
  std::string all() const;

 private:
  // Destroyed in reverse: the scope ends before the facility closes.
  TempDir dir_;
  std::shared_ptr<core::LogFacility> facility_;
  std::optional<core::LogFacilityScope> scope_;
};

}  // namespace ty::testing
