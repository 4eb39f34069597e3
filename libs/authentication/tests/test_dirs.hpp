#pragma once
// Private temporary folders and captured log files for the tests of this library.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "ty/core/logging/facility.hpp"

namespace ty::authentication::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ty-auth-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Routes this thread's log events into files of a private folder.
class CapturedLogs {
 public:
  CapturedLogs() {
    core::LogFacilityOptions options;
    options.text_copy_fd = -1;
    facility_ = *core::LogFacility::open(dir_.path(), "client", *core::LevelFilter::parse("trace"), options);
    scope_.emplace(*facility_);
  }
  std::string security() const { return read_text(dir_.path() / "security.log"); }
  std::string network() const { return read_text(dir_.path() / "network.log"); }

 private:
  TempDir dir_;
  std::shared_ptr<core::LogFacility> facility_;
  std::optional<core::LogFacilityScope> scope_;
};

}  // namespace ty::authentication::testing
