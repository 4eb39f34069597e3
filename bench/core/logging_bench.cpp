// Cost of one log event: refused by the filter (the common case for debug
// events), and written as a JSON line to its file, next to a bare write() of a
// line of the same size to the same kind of file (the floor: every event is
// one unbuffered write).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "ty/core/logging/category.hpp"
#include "ty/core/logging/facility.hpp"

namespace {

namespace core = ty::core;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ty-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::vector<core::LogField> typical_fields() {
  return {{"session_id", "5f0c2b9e-8d43-4c1e-9a57-3c2e1d0b7a66"},
          {"seq", 1234u},
          {"bytes", 48213},
          {"direct", false}};
}

void BM_FilteredOutEvent(benchmark::State& state) {
  TempDir dir;
  auto facility = core::LogFacility::open(dir.path(), "client",
                                          core::LevelFilter::from_config("info"), {-1, false});
  core::LogFacilityScope scope(**facility);
  for (auto _ : state) {
    if (core::log_enabled(core::LogLevel::Debug, "ty_desktop::stream")) {
      core::log_debug("ty_desktop::stream", "frame sent", typical_fields());
    }
  }
}
BENCHMARK(BM_FilteredOutEvent);

void BM_WrittenEvent(benchmark::State& state) {
  TempDir dir;
  auto facility = core::LogFacility::open(dir.path(), "client",
                                          core::LevelFilter::from_config("info"), {-1, false});
  const auto fields = typical_fields();
  for (auto _ : state) {
    (*facility)->emit(core::LogLevel::Info, "ty_desktop::stream", "frame sent", fields);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WrittenEvent);

void BM_BareWriteOfALine(benchmark::State& state) {
  TempDir dir;
  const int fd =
      ::open((dir.path() / "floor.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  const std::string line(200, 'x');  // about the length of BM_WrittenEvent's line
  for (auto _ : state) {
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareWriteOfALine);

void BM_LogCategory(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(core::log_category("ty_authentication::identity"));
    benchmark::DoNotOptimize(core::log_category("ty_desktop::viewer"));
  }
}
BENCHMARK(BM_LogCategory);

}  // namespace
