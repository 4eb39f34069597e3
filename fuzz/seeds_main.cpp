// fuzz_seeds <folder>: writes every target's seeds to <folder>/<target>/seed-<n>.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "seeds.hpp"

namespace {

// Turns each seed into a file and keeps a counter per target, from which both the file names and
// the final total come. The main function passes one sink through all five seed groups, then asks
// it once whether a write failed. A second run into the same folder overwrites files by number,
// but higher numbers left from an earlier run stay.
class FolderSink final : public ty::fuzz::SeedSink {
 public:
  explicit FolderSink(std::filesystem::path root) : root_(std::move(root)) {}
  using SeedSink::add;
  void add(std::string_view target, std::string_view bytes) override {
    const auto folder = root_ / std::string(target);
    std::filesystem::create_directories(folder);
    // The old count is the index, so a target's first seed is seed-0.
    const auto index = counts_[std::string(target)]++;
    std::ofstream out(folder / ("seed-" + std::to_string(index)), std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) failed_ = true;
  }
  bool failed() const { return failed_; }
  std::size_t total() const {
    std::size_t sum = 0;
    for (const auto& [target, count] : counts_) sum += count;
    return sum;
  }

 private:
  std::filesystem::path root_;
  std::map<std::string, std::size_t> counts_;
  // Once set it stays set, so one failed write makes the program return 1 even if later ones
  // succeed.
  bool failed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds <folder>\n");
    return 2;
  }
  FolderSink sink(argv[1]);
  ty::fuzz::core_seeds(sink);
  ty::fuzz::link_seeds(sink);
  ty::fuzz::stream_seeds(sink);
  ty::fuzz::update_seeds(sink);
  ty::fuzz::server_seeds(sink);
  if (sink.failed()) {
    std::fprintf(stderr, "fuzz_seeds: could not write under %s\n", argv[1]);
    return 1;
  }
  std::printf("fuzz_seeds: %zu seeds written under %s\n", sink.total(), argv[1]);
  return 0;
}
