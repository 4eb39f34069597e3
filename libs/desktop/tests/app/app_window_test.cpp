// The application layer in a real WebKitGTK window on a private Xvfb: the
// bridge seen from the page, events in both windows, the chat window's
// placement and focus, and how the program ends. Each case runs one scenario
// of app_window_app as a child process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ty/testing/temp_dir.hpp"
#include "ty/testing/xvfb.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// What one child process left behind. When the pipe or the spawn fails, exit_code stays -1 and the
// rest stays empty, so a check for exit code 0 fails.
struct ChildRun {
  int exit_code = -1;
  std::vector<json> results;
  std::string output;
  // From the "CLOSING" line to the end of the process.
  std::optional<Clock::duration> close_to_exit;
};

// Accepts connections on 127.0.0.1 and never answers: a server that hangs.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 16);
    // The port was left at 0, so the kernel picks a free one, and getsockname reads back which.
    // The socket listens before the thread starts, so port() can be used as soon as the
    // constructor returns.
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd pfd{fd_, POLLIN, 0};
        // The 100 ms limit lets the loop see a stop request even when nobody connects.
        if (::poll(&pfd, 1, 100) <= 0) continue;
        int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
          // Kept open on purpose: closing it would end the client's wait at once instead of
          // leaving it hanging.
          held_.push_back(client);
          ++connections_;
        }
      }
    });
  }
  ~SilentServer() {
    thread_.request_stop();
    // Joined before the descriptors are closed, because until then the thread may still poll fd_
    // or add to held_, which has no lock.
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> held_;
  // Atomic because the test reads the count while the accept thread may still be raising it.
  std::atomic<int> connections_{0};
  std::jthread thread_;
};

// Starts the program with its standard output on a pipe, reads until end of file or the deadline,
// then reaps the child and parses what it printed. Standard error is not captured.
ChildRun run_scenario(const std::string& display, const std::string& scenario,
                      const std::filesystem::path& home) {
  int out[2];
  // Close-on-exec keeps both pipe ends out of the child, apart from the copy that adddup2 places
  // on descriptor 1.
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // The child gets exactly this environment and inherits nothing, so its settings, data and cache
  // go under the test's own home directory.
  std::vector<std::string> env = {
      "DISPLAY=" + display,
      "GDK_BACKEND=x11",
      "HOME=" + home.string(),
      "XDG_RUNTIME_DIR=" + home.string(),
      "XDG_DATA_HOME=" + (home / "data").string(),
      "XDG_CACHE_HOME=" + (home / "cache").string(),
      "NO_AT_BRIDGE=1",
      "PATH=/usr/bin:/bin",
  };
  std::vector<char*> envp;
  // These pointers refer to the strings inside env, which must stay unchanged until posix_spawn
  // returns. The same holds for args and argv.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = TY_APP_WINDOW_APP;
  std::vector<std::string> args = {program, scenario};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held this write end, read would never report end of file and each run would
  // last until the deadline.
  close(out[1]);
  ChildRun run;
  if (rc != 0) {
    close(out[0]);
    return run;
  }
  const auto deadline = Clock::now() + std::chrono::seconds(90);
  std::optional<Clock::time_point> closing;
  char buf[4096];
  for (;;) {
    // Worked out again on each pass, so the 90 seconds cover the whole run and steady output can't
    // extend them.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd pfd{out[0], POLLIN, 0};
    if (left <= 0 || poll(&pfd, 1, static_cast<int>(left)) <= 0) {
      // A child killed here ends by signal 9, which shows up below as exit code 128 + 9 = 137.
      kill(pid, SIGKILL);
      break;
    }
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    run.output.append(buf, static_cast<std::size_t>(n));
    // Searches all the output so far, since one read may end in the middle of the line. Only the
    // first sighting sets the time.
    if (!closing && run.output.find("CLOSING\n") != std::string::npos) closing = Clock::now();
  }
  close(out[0]);
  int status = 0;
  // Waits for the real end of the process, which may come after its output closes, so
  // close_to_exit covers that stretch too.
  waitpid(pid, &status, 0);
  if (closing) run.close_to_exit = Clock::now() - *closing;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    // The prefix is 7 characters long, and the rest of the line must be valid JSON or the parse
    // throws. Other lines stay only in output.
    if (line.starts_with("RESULT ")) run.results.push_back(json::parse(line.substr(7)));
  }
  return run;
}

// Returns the first result with this step, or a null value when there is none, which tests check
// with is_null before reading fields.
json find_step(const ChildRun& run, const std::string& step) {
  for (const json& r : run.results) {
    if (r.value("step", "") == step) return r;
  }
  return json();
}

// GoogleTest builds a new fixture for each test, so every case has its own X server and an empty
// home.
class AppWindows : public ::testing::Test {
 protected:
  ChildRun run(const std::string& scenario) {
    return run_scenario(xvfb_.display(), scenario, home_.path());
  }
  // An app.toml with the given [network] and [update] lines.
  void write_config(const std::string& network, const std::string& update) {
    // Both arguments are pasted in front of another key, so each must end with a line break or
    // that key would join its last line.
    ty::testing::write_file(
        home_.path() / "data" / "tessary" / "Tessary Client" / "config" / "app.toml",
        "[app]\nphase = 36\ndefault_locale = \"tr\"\ndefault_theme = \"dark\"\nlog_level = "
        "\"info\"\n"
        "[network]\n" +
            network + "relay_url = \"\"\n[update]\n" + update + "channel = \"stable\"\n");
  }
  ty::testing::XvfbServer xvfb_{1280, 800};
  ty::testing::TempDir home_;
};

TEST_F(AppWindows, CommandsFromThePageResolveAndReject) {
  auto r = run("bridge");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  json got = find_step(r, "bridge");
  ASSERT_FALSE(got.is_null()) << r.output;
  EXPECT_EQ(got["appInfo"]["ok"], true);
  EXPECT_EQ(got["appInfo"]["value"]["appKind"], "client");
  EXPECT_EQ(got["status"]["value"]["status"], "waiting");
  EXPECT_EQ(got["status"]["value"]["pendingRequest"], nullptr);
  struct Refusal {
    const char* key;
    const char* text;
  };
  for (const auto& [key, text] : std::initializer_list<Refusal>{
           {"notViewer", "not viewer"},
           {"wrongType",
            "command connect_to_device: wrong value for key targetId: invalid type: integer `5`, "
            "expected a string at line 1 column 47"},
           {"unknown", "unknown command: Ping_backend"},
           {"nullPermissions",
            "command update_connection_permissions: wrong value for key permissions: invalid "
            "type: null, expected struct Permissions at line 1 column 65"},
           {"inject", "Test isteği yalnızca debug derlemesinde kullanılabilir."},
       }) {
    // Compares the whole object, so a refusal must carry exactly this text, have arrived as a
    // plain string, and hold no extra fields.
    EXPECT_EQ(got[key], json({{"ok", false}, {"error", text}, {"type", "string"}})) << key;
  }
  EXPECT_EQ(got["hide"], json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(got["bytes"]["value"]["supported"], true);
}

TEST_F(AppWindows, ChatWindowOpensBottomRightUnfocusedAndEventsReachBothWindows) {
  auto r = run("windows");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  json opened = find_step(r, "opened");
  ASSERT_FALSE(opened.is_null()) << r.output;
  EXPECT_EQ(opened["monitor"], json({0, 0, 1280, 800}));
  // 12 pixels from the right and bottom edges of the 1280 × 800 screen.
  EXPECT_EQ(opened["position"], json({1280 - 360 - 12, 800 - 480 - 12}));
  // With this size the expected position above comes to 908, 308.
  EXPECT_EQ(opened["size"], json({360, 480}));
  EXPECT_TRUE(opened["title"].get<std::string>().ends_with(" — Sohbet"));
  EXPECT_EQ(opened["visible"], true);
  EXPECT_EQ(opened["focusOnMain"], true);
  EXPECT_EQ(opened["focusOnChat"], false);
  // A set, because a window may report the event more than once; what counts is that both names
  // turn up and no other.
  std::set<std::string> windows;
  for (const json& e : r.results) {
    if (e.value("step", "") == "event") {
      windows.insert(e["window"].get<std::string>());
      EXPECT_EQ(e["status"], "waiting");
    }
  }
  EXPECT_EQ(windows, (std::set<std::string>{"main", "chat"}));
  EXPECT_EQ(find_step(r, "after-hide")["visible"], false);
  json reshown = find_step(r, "after-reshow");
  EXPECT_EQ(reshown["visible"], true);
  // Showing the window again must not take the focus either, just as on the first opening.
  EXPECT_EQ(reshown["focusOnChat"], false);
  EXPECT_NE(r.output.find("EXIT 0"), std::string::npos) << r.output;
}

TEST_F(AppWindows, ClosingWhileTheServerHangsEndsTheProgramAfterTheBoundedReport) {
  SilentServer server;
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port());
  // Written before the run because the child reads its settings from this home. Both addresses
  // lead to the silent server, so a request connects but gets no reply.
  write_config("signaling_url = \"" + url + "\"\napi_url = \"" + url + "\"\n",
               "manifest_url = \"\"\npublic_key_hex = \"\"\n");
  auto r = run("close");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("EXIT 0"), std::string::npos) << r.output;
  EXPECT_GE(server.connections(), 1);  // the disconnect decision was on its way
  ASSERT_TRUE(r.close_to_exit.has_value()) << r.output;
  // The close waits for the report at most 3 s; the request itself would take
  // the HTTP client's full time-out.
  EXPECT_LT(r.close_to_exit.value(), std::chrono::seconds(10));
}

TEST_F(AppWindows, ALongDownloadLeavesTheWindowAnsweringPing) {
  SilentServer server;
  // Only the manifest address points at the silent server here, so the connection counted at the
  // end comes from the update side.
  write_config("signaling_url = \"\"\napi_url = \"\"\n",
               "manifest_url = \"https://127.0.0.1:" + std::to_string(server.port()) +
                   "/manifest.json\"\npublic_key_hex = \"" + std::string(64, 'a') + "\"\n");
  auto r = run("slow");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  json pinged = find_step(r, "pinged");
  ASSERT_FALSE(pinged.is_null()) << r.output;
  EXPECT_EQ(pinged["ping"]["ok"], true);
  EXPECT_EQ(pinged["ping"]["value"]["message"], "pong");
  // Still unfinished when the ping result was recorded, which shows that the answer did not have
  // to wait for the download.
  EXPECT_EQ(pinged["downloadDone"], false);
  EXPECT_GE(server.connections(), 1);
}

}  // namespace
