#pragma once
// Small helpers for the networking tests: a private temporary directory and a
// log facility that catches the events of the current thread.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "ty/core/logging/facility.hpp"

namespace ty::networking::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ty-net-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Routes this thread's log events, at every level, into files of its own.
class LogCapture {
 public:
  LogCapture() {
    auto facility =
        core::LogFacility::open(dir_.path(), "client", core::LevelFilter::from_config("trace"),
                                core::LogFacilityOptions{.text_copy_fd = -1});
    if (!facility) throw std::runtime_error("cannot open the test log facility");
    facility_ = std::move(*facility);
    scope_ = std::make_unique<core::LogFacilityScope>(*facility_);
  }

  std::string security() const {
    return read_file(facility_->file_path(core::LogCategory::Security));
  }
  // Every line written to any of the three files.
  std::string all() const {
    return read_file(facility_->file_path(core::LogCategory::General)) +
           read_file(facility_->file_path(core::LogCategory::Network)) + security();
  }

 private:
  TempDir dir_;
  std::shared_ptr<core::LogFacility> facility_;
  std::unique_ptr<core::LogFacilityScope> scope_;
};

}  // namespace ty::networking::testing
