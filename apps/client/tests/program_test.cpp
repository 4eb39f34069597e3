// The program as a process: arguments are ignored (it always starts the client
// role), and a window system it cannot reach ends it with the shell's fatal
// message and exit code 101.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int exit_code = -1;
  std::string error_output;
};

// Runs the program with only the given environment, its error stream in a file.
Outcome run_program(const std::vector<std::string>& args, const std::vector<std::string>& env,
                    const fs::path& error_file) {
  std::vector<char*> argv;
  std::string program = TY_CLIENT_PROGRAM;
  argv.push_back(program.data());
  std::vector<std::string> arg_copies = args;
  for (auto& arg : arg_copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copies = env;
  std::vector<char*> envp;
  for (auto& entry : env_copies) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, error_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  Outcome outcome;
  if (spawned != 0) return outcome;
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
  std::ifstream in(error_file);
  std::stringstream text;
  text << in.rdbuf();
  outcome.error_output = text.str();
  return outcome;
}

class ClientProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() /
            ("ty-client-program-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(home_); }

  std::vector<std::string> environment() const {
    return {"HOME=" + home_.string(), "XDG_DATA_HOME=" + (home_ / "data").string(),
            "XDG_CONFIG_HOME=" + (home_ / "config").string(),
            "XDG_CACHE_HOME=" + (home_ / "cache").string(), "PATH=/usr/bin:/bin"};
  }

  fs::path home_;
};

TEST_F(ClientProgram, WithoutADisplayItEndsWithTheFatalMessageAndCode101) {
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"--viewer", "x"}}) {
    auto outcome = run_program(args, environment(), home_ / "stderr.txt");
    EXPECT_EQ(outcome.exit_code, 101);
    EXPECT_NE(outcome.error_output.find("Client uygulaması başlatılamadı: "), std::string::npos)
        << outcome.error_output;
  }
  // Arguments or not, the client role started: its folders exist, the
  // viewer's do not.
  EXPECT_TRUE(fs::exists(home_ / "data" / "tessary" / "Tessary Client"));
  EXPECT_FALSE(fs::exists(home_ / "data" / "tessary" / "Tessary Viewer"));
}

}  // namespace
