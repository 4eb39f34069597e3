#pragma once
// A small HTTP/1.1 server on 127.0.0.1 (a random port) for client tests:
// TLS with given credentials, or plain HTTP. It answers each request with the
// next scripted action (or the default reply once the script is used up),
// keeps connections alive, and records every request it read.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ty/testing/tls_test_ca.hpp"

namespace ty::testing {

struct TestReply {
  int status = 200;
  std::string body = "{}";
  // Extra headers, e.g. {"Location", "/next"}. Content-Length is added.
  std::vector<std::pair<std::string, std::string>> headers;
};

struct TestAction {
  enum class Kind {
    Reply,  // send `reply`
    Reset,  // close the connection with a TCP reset, without an answer
    Hang,   // send nothing; the connection stays open until the client leaves
  };
  Kind kind = Kind::Reply;
  TestReply reply;

  static TestAction respond(int status, std::string body = "{}") {
    return {Kind::Reply, TestReply{status, std::move(body), {}}};
  }
  static TestAction reset() { return {Kind::Reset, {}}; }
  static TestAction hang() { return {Kind::Hang, {}}; }
};

struct TestRequest {
  std::string method;
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::size_t connection = 0;  // 1 for the first accepted connection, ...
};

class TlsTestServer {
 public:
  // TLS with these credentials (see TestCertificateAuthority).
  explicit TlsTestServer(const TlsCredentials& credentials);
  // Plain HTTP.
  static std::unique_ptr<TlsTestServer> plain_http();
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://<host>:<port><path>" ("http://" for a plain server).
  std::string url(std::string_view path = "/", std::string_view host = "localhost") const;

  // Appends an action to the script.
  void push(TestAction action);
  // The reply for requests past the end of the script.
  void set_default(TestReply reply);

  std::size_t request_count() const;
  std::size_t connection_count() const;
  std::vector<TestRequest> requests() const;

 private:
  struct Tls;
  explicit TlsTestServer(std::unique_ptr<Tls> tls);
  static std::unique_ptr<Tls> make_tls(const TlsCredentials& credentials);
  void accept_loop();
  void serve(int fd, std::size_t connection);
  TestAction next_action();

  std::unique_ptr<Tls> tls_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::deque<TestAction> script_;
  TestReply default_reply_;
  std::vector<TestRequest> requests_;
  std::vector<int> open_fds_;
  std::size_t connections_ = 0;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace ty::testing
