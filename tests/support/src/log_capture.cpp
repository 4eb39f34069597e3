/*
 * Opens a log facility in the temporary directory, puts it in effect through a scope object, and
 * answers queries by reading the category files from disk again on each call.
 */
#include "ty/testing/log_capture.hpp"

#include <stdexcept>

namespace ty::testing {

LogCapture::LogCapture() {
  auto facility =
      core::LogFacility::open(dir_.path(), "client", core::LevelFilter::from_config("trace"),
                              core::LogFacilityOptions{.text_copy_fd = -1});
  if (!facility) throw std::runtime_error("cannot open the test log facility");
  facility_ = std::move(*facility);
  // Entered last, so that a failed open throws with no scope in place.
  scope_.emplace(*facility_);
}

std::string LogCapture::general() const {
  return read_file(facility_->file_path(core::LogCategory::General));
}

std::string LogCapture::network() const {
  return read_file(facility_->file_path(core::LogCategory::Network));
}

std::string LogCapture::security() const {
  return read_file(facility_->file_path(core::LogCategory::Security));
}

std::string LogCapture::all() const {
  return general() + network() + security();
}

}  // namespace ty::testing
