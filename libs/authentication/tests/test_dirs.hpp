#pragma once
// The older names of the shared test helpers, for the tests that still use
// them; new tests include ty/testing/temp_dir.hpp and log_capture.hpp.
#include "ty/testing/log_capture.hpp"
#include "ty/testing/temp_dir.hpp"

namespace ty::authentication::testing {

using CapturedLogs = ty::testing::LogCapture;
using ty::testing::TempDir;

}  // namespace ty::authentication::testing
