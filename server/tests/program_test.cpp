// The tessary-server program itself: add-operator from stdin, serving, and a clean
// exit on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <fstream>
#include <regex>

#include "support/server_harness.hpp"

// Starts the built server program as a child process and deals with it from outside, through
// stdin, stderr, HTTPS and signals. spawn returns the process and the test's pipe ends, read_port
// waits until the server reports its port, requests follow, and a signal and wait_exit end the
// run. A ServerHarness supplies the certificate, key and directory, and its own server is stopped
// first. Reaper and wait_exit share the pid: once it has been waited for it is set to -1, so it is
// not killed or waited for again. The variable declared here passes the test's environment on to
// the child.
extern char** environ;

namespace ty::server::testing {
namespace {

// A value of -1 means no process or no descriptor. Nothing closes the descriptors automatically,
// so the test that calls spawn has to do it.
struct Child {
  pid_t pid = -1;
  int stdin_fd = -1;
  int stderr_fd = -1;
};

Child spawn(const std::vector<std::string>& args) {
  int in[2], err[2];
  // Close-on-exec keeps the test's pipe ends out of the child. A child that inherited the write
  // end of its own stdin would never see end of input. The copies made by dup2 on 0 and 2 do not
  // carry the flag and stay open.
  EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> argv;
  // The array takes non-const pointers and must end with a null one. It points into args, which
  // outlives the spawn call.
  argv.push_back(const_cast<char*>(TY_SERVER_BINARY));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Child child;
  EXPECT_EQ(posix_spawn(&child.pid, TY_SERVER_BINARY, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The child has its own copies by now. If the test kept err[1] open, reading stderr would block
  // for good after the child had exited, instead of reporting the end.
  close(in[0]);
  close(err[1]);
  child.stdin_fd = in[1];
  child.stderr_fd = err[0];
  return child;
}

// Kills the child if the test ends before it has been waited for.
struct Reaper {
  // A reference, so that the -1 set by wait_exit is seen here. The Child must therefore be
  // declared before its Reaper and outlive it.
  pid_t& pid;
  ~Reaper() {
    // The check matters for more than a finished child: kill with a pid of -1 would signal every
    // process the test is allowed to signal.
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Gives the exit code, or 128 plus the signal number if a signal ended the child, so SIGKILL (9)
// becomes 137.
int wait_exit(pid_t& pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reads the child's stderr until the "listening on" line gives the port.
std::uint16_t read_port(int fd) {
  std::string seen;
  char buffer[256];
  const std::regex listening("listening on https://127\\.0\\.0\\.1:([0-9]+)");
  while (true) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    // End of output or a read error, as when the child exits before it listens, gives 0, which a
    // listening server does not report.
    if (n <= 0) return 0;
    seen.append(buffer, static_cast<std::size_t>(n));
    std::smatch match;
    if (std::regex_search(seen, match, listening))
      return static_cast<std::uint16_t>(std::stoi(match[1]));
  }
}

TEST(Program, AddOperatorServeAndStopOnSigterm) {
  // The harness gives the certificate and a private directory; its own server stops.
  ServerHarness harness;
  harness.server().stop();
  const auto dir = harness.config().db_path.parent_path();
  const std::string db = (dir / "program.db").string();

  Child add = spawn({"add-operator", "ayse", "--db", db});
  // The password has 11 characters and the newline makes 12. The login below sends it without the
  // newline, so the line end must not become part of the password.
  ASSERT_EQ(write(add.stdin_fd, "s3cret pass\n", 12), 12);
  close(add.stdin_fd);
  EXPECT_EQ(wait_exit(add.pid), 0);
  close(add.stderr_fd);

  // Port 0 lets the system choose a free port, so the actual number has to be read from the
  // child's stderr.
  Child server =
      spawn({"--listen", "127.0.0.1:0", "--cert", harness.config().cert_path.string(), "--key",
             harness.config().key_path.string(), "--db", db, "--log-dir", (dir / "logs").string()});
  Reaper reaper{server.pid};
  close(server.stdin_fd);
  const std::uint16_t port = read_port(server.stderr_fd);
  ASSERT_NE(port, 0);

  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  const auto post = [&](const std::string& path, const std::string& body,
                        const std::string& authorization = "") {
    return https_request(base + path, harness.ca_path(), &body, authorization);
  };
  const Reply login = post("/v1/auth/login", R"({"password":"s3cret pass","username":"ayse"})");
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string token = login.json()["token"];

  // A whole request round, so that the logs see every kind of secret go by.
  TestDevice device;
  ASSERT_EQ(post("/v1/devices/presence", device.presence().dump()).status, 200);
  const Reply created =
      post("/v1/signaling/requests",
           nlohmann::json{{"displayId", device.display_id()}, {"viewerLabel", "v"}}.dump(),
           "Bearer " + token);
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string claim = created.json()["claimSecret"];
  const std::string request_id = created.json()["requestId"];
  const Reply accepted =
      post("/v1/signaling/respond", device.decision(request_id, "accept").dump());
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  // The claim secret travels in the query string here, which gives the check for "claim=" in the
  // logs something to catch.
  const Reply polled =
      https_request(base + "/v1/signaling/requests/" + request_id + "?claim=" + claim,
                    harness.ca_path(), nullptr);
  ASSERT_EQ(polled.status, 200) << polled.body;

  EXPECT_EQ(kill(server.pid, SIGTERM), 0);
  // A plain SIGTERM death would give 143, so 0 shows that the program handled the signal. Waiting
  // here also means the logs are complete before they are read.
  EXPECT_EQ(wait_exit(server.pid), 0);
  close(server.stderr_fd);

  // The logs are JSON lines and carry no secret and no query string.
  std::string all_logs;
  for (const char* name : {"server.log", "network.log", "security.log"}) {
    std::ifstream file(dir / "logs" / name);
    std::string line;
    while (std::getline(file, line)) {
      EXPECT_TRUE(nlohmann::json::accept(line)) << line;
      all_logs += line + "\n";
    }
  }
  // Without these two matches, empty or missing logs would pass the checks for secrets below.
  EXPECT_NE(all_logs.find("operator logged in"), std::string::npos);
  EXPECT_NE(all_logs.find("connection request accepted"), std::string::npos);
  for (const std::string& secret :
       {std::string("s3cret"), token, claim, polled.json()["sessionToken"].get<std::string>(),
        accepted.json()["relayTicket"].get<std::string>()}) {
    EXPECT_EQ(all_logs.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(all_logs.find("claim="), std::string::npos);
}

// What the server has answered it keeps, even when the process is killed the moment
// after: a proof's nonce stays spent and an envelope's sequence number stays taken.
TEST(Program, AnsweredProofAndEnvelopeSurviveAKill) {
  ServerHarness harness;
  harness.server().stop();
  const auto dir = harness.config().db_path.parent_path();
  const std::vector<std::string> flags = {"--listen",
                                          "127.0.0.1:0",
                                          "--cert",
                                          harness.config().cert_path.string(),
                                          "--key",
                                          harness.config().key_path.string(),
                                          "--db",
                                          (dir / "killed.db").string(),
                                          "--log-dir",
                                          (dir / "logs").string(),
                                          "--allow-requests-without-operator"};
  Child first = spawn(flags);
  Reaper first_reaper{first.pid};
  close(first.stdin_fd);
  std::string base = "https://127.0.0.1:" + std::to_string(read_port(first.stderr_fd));
  // base is captured by reference, so after the restart the same lambda reaches the second
  // server's port.
  const auto post = [&](const std::string& path, const std::string& body,
                        const std::string& authorization = "") {
    return https_request(base + path, harness.ca_path(), &body, authorization);
  };

  TestDevice device;
  // Kept as text, because the identical signed body has to be sent again after the restart.
  const std::string proof = device.presence().dump();
  ASSERT_EQ(post("/v1/devices/presence", proof).status, 200);
  const Reply created =
      post("/v1/signaling/requests",
           nlohmann::json{{"displayId", device.display_id()}, {"viewerLabel", "v"}}.dump());
  ASSERT_EQ(created.status, 200) << created.body;
  const Reply accepted =
      post("/v1/signaling/respond", device.decision(created.json()["requestId"], "accept").dump());
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  const std::string envelopes =
      "/v1/sessions/" + accepted.json()["sessionId"].get<std::string>() + "/envelopes";
  const std::string bearer = "Bearer " + accepted.json()["relayTicket"].get<std::string>();
  const auto envelope = [](char digit) {
    return nlohmann::json{{"seq", 1},
                          {"direction", "client"},
                          {"nonceHex", std::string(24, '1')},
                          {"ciphertextHex", std::string(64, digit)}}
        .dump();
  };
  ASSERT_EQ(post(envelopes, envelope('e'), bearer).status, 200);

  // SIGKILL cannot be caught, so no shutdown code runs. Whatever the second server knows must have
  // been stored before the first one answered.
  ASSERT_EQ(kill(first.pid, SIGKILL), 0);
  wait_exit(first.pid);
  close(first.stderr_fd);

  Child second = spawn(flags);
  Reaper second_reaper{second.pid};
  close(second.stdin_fd);
  base = "https://127.0.0.1:" + std::to_string(read_port(second.stderr_fd));
  // The same signed body at another endpoint: its nonce is known, so it is refused.
  EXPECT_EQ(post("/v1/signaling/inbox", proof).code(), "rejected");
  // Sequence number 1 was taken by the ciphertext of 'e' digits. Other content under the same
  // number is refused, while the exact repeat on the next line is accepted.
  EXPECT_EQ(post(envelopes, envelope('f'), bearer).code(), "reused");
  EXPECT_EQ(post(envelopes, envelope('e'), bearer).status, 200);
  EXPECT_EQ(kill(second.pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(second.pid), 0);
  close(second.stderr_fd);
}

}  // namespace
}  // namespace ty::server::testing
