// The framework on a real X server: each case runs one scenario of the test
// program (tests/app) as a child process on a private Xvfb and checks what it
// printed and how it ended.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ty/testing/xvfb.hpp"

namespace {

using nlohmann::json;

// An exit_code of -1 means that the child was never started, because the pipe or the spawn failed.
struct ChildRun {
  int exit_code = -1;
  std::vector<json> results;  // "RESULT <json>" lines, in order
  // "WINDOW <json>" lines, in order.
  std::vector<json> window_events;
  std::string output;
};

// Owns a fresh directory for as long as the object lives. Removal takes an error_code so that a
// failed cleanup does not throw out of the destructor.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ty-webview-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, which is why it needs a writable buffer.
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Starts the test program, collects its standard output until it closes or the time is up, then
// reaps the child and sorts the tagged lines into the result. Runs given the same data_dir share
// their stored data.
ChildRun run_scenario(const std::string& display, const std::string& scenario,
                      const std::string& data_dir) {
  int out[2];
  // Close-on-exec keeps the original pipe descriptors out of the child. The copy made as
  // descriptor 1 below does not carry the flag, so it survives the exec.
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);

  // This is the child's whole environment, so settings of the calling shell do not leak in. The
  // home, data and cache folders all lie under data_dir, away from the user's own.
  std::vector<std::string> env = {
      "DISPLAY=" + display,
      "GDK_BACKEND=x11",
      "HOME=" + data_dir,
      "XDG_RUNTIME_DIR=" + data_dir,
      "XDG_DATA_HOME=" + data_dir + "/data",
      "XDG_CACHE_HOME=" + data_dir + "/cache",
      "NO_AT_BRIDGE=1",
      "PATH=/usr/bin:/bin",
  };
  // Takes one complete NAME=value entry. It must be added before the pointers are collected, since
  // growing the vector may move the strings.
  if (const char* extra = std::getenv("TY_WEBVIEW_TEST_ENV")) env.push_back(extra);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  // posix_spawn finds the end of both arrays by a null pointer.
  envp.push_back(nullptr);
  std::string program = TY_WEBVIEW_TEST_APP;
  std::vector<std::string> args = {program, scenario, data_dir};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // The result is an error number and not -1 with errno, and the program path is used as given,
  // without a PATH search.
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write end, otherwise the read loop would never see end of file
  // after the child exits.
  close(out[1]);
  ChildRun run;
  if (rc != 0) {
    close(out[0]);
    return run;
  }
  // One deadline covers the whole run. The time left is worked out anew before each poll, so a
  // child that keeps printing cannot extend it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    pollfd pfd{out[0], POLLIN, 0};
    // A timeout (0) and a poll error (-1) both end the run by killing the child; its exit_code
    // then becomes 128 + 9 = 137.
    if (left <= 0 || poll(&pfd, 1, static_cast<int>(left)) <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    run.output.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  // Needed after a kill as well, to collect the status and leave no zombie process.
  waitpid(pid, &status, 0);
  // A normal exit with 7 gives 7, while death by a signal gives 128 plus the signal number, as a
  // shell reports it.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    // Both tags are seven characters long with their space, so substr(7) leaves the JSON.
    // Malformed JSON throws and fails the test; untagged lines stay in output for the failure
    // messages.
    if (line.starts_with("RESULT ")) run.results.push_back(json::parse(line.substr(7)));
    if (line.starts_with("WINDOW ")) run.window_events.push_back(json::parse(line.substr(7)));
  }
  return run;
}

// GoogleTest builds a new fixture for each test, so every case has its own X server and folder,
// while several runs within one case share both.
class WebViewWindows : public ::testing::Test {
 protected:
  ChildRun run(const std::string& scenario) {
    return run_scenario(xvfb_.display(), scenario, dir_.path());
  }
  ty::testing::XvfbServer xvfb_{1280, 800};
  TempDir dir_;
};

TEST_F(WebViewWindows, UndecoratedWindowShowsThePage) {
  auto r = run("screenshot");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  ASSERT_EQ(r.results.size(), 2u) << r.output;
  EXPECT_EQ(r.results[1]["pixel"], json({10, 200, 120})) << "see " << dir_.path();
  EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/screenshot.png"));
}

TEST_F(WebViewWindows, CommandBridgeAnswersAndRefuses) {
  auto r = run("bridge");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  ASSERT_EQ(r.results.size(), 1u) << r.output;
  const json& got = r.results[0];
  EXPECT_EQ(got["echo"],
            json({{"ok", true}, {"value", {{"text", "merhaba"}, {"n", 5}, {"window", "main"}}}}));
  // Errors reach the page as plain strings, the framework's texts included.
  struct Refusal {
    const char* key;
    const char* text;
  };
  for (const auto& [key, text] : std::initializer_list<Refusal>{
           {"fail", "Bu izin oturumda kapalı."},
           {"unknown", "unknown command: no_such_command"},
           {"wrongType",
            "command echo: wrong value for key text: invalid type: integer `5`, expected a string "
            "at line 1 column 30"},
           {"nullText",
            "command echo: wrong value for key text: invalid type: null, expected a string at "
            "line 1 column 33"},
           {"missing", "command echo needs the key text"},
           {"bytes", "command echo reads the key text from a JSON object, not from raw bytes"},
       }) {
    EXPECT_EQ(got[key], json({{"ok", false}, {"error", text}, {"type", "string"}})) << key;
  }
  EXPECT_EQ(got["task"], json({{"ok", true}, {"value", {{"onMainThread", false}}}}));
  EXPECT_EQ(got["order"], json({1, 2, 3, 4, 5}));
  // The order is not alphabetical, so a bridge that sorted keys would give alpha, mid, zeta and
  // fail here.
  EXPECT_EQ(got["orderedKeys"], json({"zeta", "alpha", "mid"}));
}

TEST_F(WebViewWindows, EventFromBackgroundThreadReachesBothWindows) {
  auto r = run("events");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  // One result describes the second window, and the other two are the event as each window
  // received it.
  ASSERT_EQ(r.results.size(), 3u) << r.output;
  const json& info = r.results[0];
  EXPECT_EQ(info["found"], true);
  EXPECT_EQ(info["innerSize"], json({320, 240}));
  EXPECT_EQ(info["title"], "İkinci");
  EXPECT_EQ(info["visibleAfterHide"], false);
  EXPECT_EQ(info["visibleAfterShow"], true);
  EXPECT_EQ(info["duplicate"], "a window labelled second already exists");
  EXPECT_EQ(info["missingFound"], false);
  // The size is that of the fixture's Xvfb screen.
  json screen = {{"x", 0}, {"y", 0}, {"width", 1280}, {"height", 800}, {"scale", 1.0}};
  EXPECT_EQ(info["currentMonitor"], screen);
  EXPECT_EQ(info["primaryMonitor"], screen);
  // The windows may report in either order, so their names go into a set. With two event results
  // and two names expected, each window must have reported once.
  std::set<std::string> windows;
  for (std::size_t i = 1; i < r.results.size(); ++i) {
    const json& e = r.results[i];
    windows.insert(e["window"].get<std::string>());
    EXPECT_EQ(e["event"], "tick");
    EXPECT_EQ(e["payload"], json({{"n", 1}, {"text", "çalışıyor"}}));
    // Comparing json objects ignores key order, so the page reports the order of the keys
    // separately.
    EXPECT_EQ(e["keys"], json({"text", "n"}));
  }
  EXPECT_EQ(windows, (std::set<std::string>{"main", "second"}));
}

TEST_F(WebViewWindows, PolicyBlocksInlineScriptsForeignRequestsAndNavigation) {
  auto r = run("policy");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  ASSERT_EQ(r.results.size(), 6u) << r.output;
  const json& checked = r.results[0];
  EXPECT_EQ(checked["inlineRan"], false);
  EXPECT_EQ(checked["crossOriginFetch"], false);
  EXPECT_EQ(checked["missingStatus"], 404);
  EXPECT_EQ(checked["presentStatus"], 200);
  EXPECT_EQ(checked["presentType"], "text/javascript; charset=utf-8");
  EXPECT_EQ(checked["presentPolicy"],
            "default-src 'self'; connect-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data:");
  EXPECT_EQ(checked["dataImage"], true);
  EXPECT_EQ(r.results[1]["connected"], false);
  EXPECT_EQ(r.results[2]["opened"], false);
  EXPECT_EQ(r.results[4]["connectedAfterLeaving"], false);
  // The last report shows that the page still ran after the blocked attempts.
  EXPECT_EQ(r.results[5]["step"], "alive");
}

TEST_F(WebViewWindows, PermissionSetGovernsFrameworkCommands) {
  auto r = run("permissions");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  ASSERT_EQ(r.results.size(), 3u) << r.output;
  const json& got = r.results[0];
  EXPECT_EQ(got["setSize"], json({{"ok", false},
                                  {"error", "plugin:window|set_size not allowed on window main"},
                                  {"type", "string"}}));
  EXPECT_EQ(got["minimize"], json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(got["isMaximized"], json({{"ok", true}, {"value", false}}));
  EXPECT_EQ(got["emit"]["ok"], false);
  EXPECT_EQ(r.results[1]["innerSize"], json({400, 300}));
  EXPECT_EQ(r.results[2]["shrunk"], json({300, 200}));  // held at the minimum size
}

TEST_F(WebViewWindows, DragRegionMovesAndEdgeResizesUndecoratedWindow) {
  auto r = run("drag");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  // Results are picked by their keys and not by position. One that never arrives leaves its
  // variable null, which fails the comparison below and prints the output.
  json after_drag, after_resize, page_saw;
  for (const json& result : r.results) {
    if (result.contains("afterDrag")) after_drag = result["afterDrag"];
    if (result.contains("afterResize")) after_resize = result["afterResize"];
    // Later reports overwrite earlier ones, so the size compared is the last one the page saw. The
    // default "" covers results without a step.
    if (result.value("step", "") == "resized") page_saw = result["size"];
  }
  EXPECT_EQ(after_drag, json({150, 150})) << r.output;
  EXPECT_EQ(after_resize, json({450, 300})) << r.output;
  EXPECT_EQ(page_saw, json({{"width", 450}, {"height", 300}})) << r.output;  // onResized
}

TEST_F(WebViewWindows, LocalStorageIsSharedAndSurvivesARestart) {
  auto first = run("storage_write");
  ASSERT_EQ(first.exit_code, 0) << first.output;
  ASSERT_EQ(first.results.size(), 2u) << first.output;
  EXPECT_EQ(first.results[1], json({{"window", "other"}, {"theme", "dark"}}));

  // A new process on the same data folder, so the value can only come from what the first run
  // stored on disk.
  auto second = run("storage_read");
  ASSERT_EQ(second.exit_code, 0) << second.output;
  ASSERT_EQ(second.results.size(), 1u) << second.output;
  EXPECT_EQ(second.results[0], json({{"window", "main"}, {"theme", "dark"}}));
}

TEST_F(WebViewWindows, ClosingTheLastWindowExitsWithZero) {
  auto r = run("close");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // Comparing whole vectors fixes both the number and the order: one close request, then the
  // destruction, and no other window event.
  EXPECT_EQ(r.window_events,
            (std::vector<json>{{{"window", "main"}, {"event", "close-requested"}, {"state", true}},
                               {{"window", "main"}, {"event", "destroyed"}}}));
  EXPECT_NE(r.output.find("EXIT 0"), std::string::npos) << r.output;
}

TEST_F(WebViewWindows, FailingSetupHookFailsTheRun) {
  auto r = run("setup_fails");
  // A code below 128 means that the program ended by itself and was not killed by a signal or by
  // the deadline.
  EXPECT_EQ(r.exit_code, 120) << r.output;
  EXPECT_NE(r.output.find("RUNERROR \"kurulum başarısız\""), std::string::npos) << r.output;
}

TEST_F(WebViewWindows, ExitRequestEndsWithItsCode) {
  auto r = run("quit");
  // The requested code must appear twice: as the process status and in the line the program prints
  // about its exit.
  EXPECT_EQ(r.exit_code, 7) << r.output;
  EXPECT_NE(r.output.find("EXIT 7"), std::string::npos) << r.output;
}

}  // namespace
