#pragma once
// A program started for a test with pipes on its standard input and output:
// lines are written to it and read back with a time limit. The process is
// killed and reaped when the object goes away unless it ended before.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ty::testing {

class ChildProcess {
 public:
  // Starts `program` with `args` and the current environment with `env`
  // added or replaced; its standard error goes to the test's.
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Writes the line and a line break; false when the program no longer reads.
  bool write_line(const std::string& line);
  // Closes the program's standard input.
  void close_input();
  // The next whole line of its output (without the break), or nothing when
  // none came within `limit` or the output ended.
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  // Waits for the program to end; its exit code, or nothing when it did not
  // end within `limit` or ended by a signal.
  std::optional<int> wait(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int in_ = -1;   // its standard input
  int out_ = -1;  // its standard output
  std::string buffer_;
  bool ended_ = false;
};

}  // namespace ty::testing
