#pragma once
// A private directory under the system temp folder for one test, and whole-file
// read and write helpers.
#include <filesystem>
#include <string>
#include <string_view>

namespace ty::testing {

// Made fresh (mode 0700) on construction; removed with everything in it when
// the object goes away. Throws std::runtime_error when it cannot be made.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes `bytes` to `name` (a path relative to the directory) and returns
  // the file's full path.
  std::filesystem::path write(std::string_view name, std::string_view bytes) const;

 private:
  std::filesystem::path path_;
};

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Replaces the file's contents with `bytes`, creating missing parent folders.
// A failure is left for the test's own checks to find.
void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace ty::testing
