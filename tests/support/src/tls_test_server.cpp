/*
 * Runs a scripted HTTP server on one accepting thread plus one worker thread per connection. A
 * worker does the optional TLS handshake, then repeatedly parses a request, records it, takes the
 * next action from the shared script and carries it out. One mutex guards the script, the default
 * reply, the recorded requests, the connection count and the list of open sockets. Shutdown works
 * by shutting those sockets down, which wakes blocked workers so that they can be joined before
 * the members go away.
 */
#include "ty/testing/tls_test_server.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <csignal>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "tls_openssl_handles.hpp"

namespace ty::testing {

// Owns the context, so an exception in make_tls after its creation still frees it. A null pointer
// to this struct is what marks a plain HTTP server.
struct TlsTestServer::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

namespace {

// One accepted connection, with or without TLS.
class Connection {
 public:
  // The handshake runs here, on the worker thread, so a slow client does not hold up accepting. A
  // failed one only clears ok_, and serve then skips its request loop.
  Connection(int fd, SSL_CTX* ctx) : fd_(fd) {
    if (ctx != nullptr) {
      ssl_ = SSL_new(ctx);
      if (ssl_ == nullptr || SSL_set_fd(ssl_, fd) != 1 || SSL_accept(ssl_) != 1) ok_ = false;
      // OpenSSL keeps its error queue per thread; entries left by the handshake would otherwise
      // confuse later calls on this thread.
      ERR_clear_error();
    }
  }
  // SSL_free accepts null, so the plain case needs no test. The descriptor stays open, because
  // SSL_set_fd does not take ownership; serve closes it.
  ~Connection() { SSL_free(ssl_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return ok_; }

  // Reads some bytes; 0 or less at the end of the connection.
  long read_some(char* buffer, int size) {
    if (ssl_ != nullptr) return SSL_read(ssl_, buffer, size);
    ssize_t n;
    do {
      n = ::recv(fd_, buffer, static_cast<size_t>(size), 0);
    } while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
  }

  bool write_all(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      const int chunk = static_cast<int>(data.size() - done);
      long n;
      if (ssl_ != nullptr) {
        n = SSL_write(ssl_, data.data() + done, chunk);
      } else {
        n = static_cast<long>(
            ::send(fd_, data.data() + done, static_cast<size_t>(chunk), MSG_NOSIGNAL));
      }
      if (n <= 0) return false;
      // A send may take only part of the data, so the next round starts after the bytes already
      // sent.
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  bool ok_ = true;
};

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Strips blanks and tabs at both ends, so " 12\t" gives "12"; text made of nothing else gives an
// empty string.
std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

// Reads one request from `connection`, keeping surplus bytes in `buffer`.
std::optional<TestRequest> read_request(Connection& connection, std::string& buffer) {
  char chunk[8192];
  std::size_t head_end;
  // The buffer is searched before reading, because an earlier read may already have brought in
  // this whole request. A connection that ends before the blank line yields no request.
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    const long n = connection.read_some(chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  TestRequest request;
  const std::string head = buffer.substr(0, head_end);
  // Drops the head and its four-byte terminator, so the buffer now begins with the body.
  buffer.erase(0, head_end + 4);
  std::size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const auto first_space = request_line.find(' ');
  const auto second_space = request_line.find(' ', first_space + 1);
  if (first_space == std::string::npos || second_space == std::string::npos) return std::nullopt;
  request.method = request_line.substr(0, first_space);
  request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
  // line_end is the break before the next header line. A request line without headers has none, so
  // the loop is skipped; the last header finds no further break and ends it.
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line =
        head.substr(start, line_end == std::string::npos ? line_end : line_end - start);
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Names are lowered so that lookups ignore case; a repeated header replaces the earlier value.
    request.headers[lower(line.substr(0, colon))] = trim(std::string_view(line).substr(colon + 1));
  }
  std::size_t length = 0;
  if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
    length = std::stoul(it->second);
  }
  // Part of the body may have come with the head: with a length of 10 and 4 bytes buffered,
  // reading goes on until at least 10 are there. No Content-Length means an empty body.
  while (buffer.size() < length) {
    const long n = connection.read_some(chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  request.body = buffer.substr(0, length);
  // Bytes past the body belong to the next request on this connection and stay for the next call.
  buffer.erase(0, length);
  return request;
}

std::string render(const TestReply& reply) {
  std::string text = "HTTP/1.1 " + std::to_string(reply.status) +
                     (reply.status == 200 ? " OK" : " Status") + "\r\n";
  text += "Content-Type: application/json\r\n";
  // The connection stays open after a reply, so the client needs this length to tell where the
  // body ends.
  text += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  for (const auto& [name, value] : reply.headers) text += name + ": " + value + "\r\n";
  text += "\r\n";
  text += reply.body;
  return text;
}

}  // namespace

std::unique_ptr<TlsTestServer::Tls> TlsTestServer::make_tls(const TlsCredentials& credentials) {
  auto tls = std::make_unique<TlsTestServer::Tls>();
  tls->ctx = SSL_CTX_new(TLS_server_method());
  if (tls->ctx == nullptr) throw std::runtime_error("test server: SSL_CTX_new failed");
  detail::BioPtr cert_in(BIO_new_mem_buf(credentials.certificate_pem.data(),
                                         static_cast<int>(credentials.certificate_pem.size())));
  detail::CertPtr cert(PEM_read_bio_X509(cert_in.get(), nullptr, nullptr, nullptr));
  detail::BioPtr key_in(BIO_new_mem_buf(credentials.private_key_pem.data(),
                                        static_cast<int>(credentials.private_key_pem.size())));
  detail::KeyPtr key(PEM_read_bio_PrivateKey(key_in.get(), nullptr, nullptr, nullptr));
  // The context takes its own references to certificate and key, so the local pointers may release
  // theirs on return.
  if (!cert || !key || SSL_CTX_use_certificate(tls->ctx, cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(tls->ctx, key.get()) != 1) {
    throw std::runtime_error("test server: unusable credentials");
  }
  return tls;
}

TlsTestServer::TlsTestServer(const TlsCredentials& credentials)
    : TlsTestServer(make_tls(credentials)) {}

std::unique_ptr<TlsTestServer> TlsTestServer::plain_http() {
  return std::unique_ptr<TlsTestServer>(new TlsTestServer(std::unique_ptr<Tls>()));
}

TlsTestServer::TlsTestServer(std::unique_ptr<Tls> tls) : tls_(std::move(tls)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("test server: socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname below reads back the choice, which
  // becomes port_.
  address.sin_port = 0;
  socklen_t size = sizeof address;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("test server: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  // Started last, when the socket is listening and port_ is set, because the thread uses this
  // object at once. Clients can connect as soon as the constructor returns, even before the first
  // accept.
  acceptor_ = std::thread([this] { accept_loop(); });
}

TlsTestServer::~TlsTestServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Shutdown makes blocked reads return, while closing is left to the workers, which still use
    // these descriptors.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  stopped_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The acceptor must be joined first: it appends to workers_, so the list is final only after it
  // has ended. The mutex is not held here, since workers need it to finish.
  acceptor_.join();
  for (auto& worker : workers_) worker.join();
  ::close(listen_fd_);
}

std::string TlsTestServer::url(std::string_view path, std::string_view host) const {
  return std::string(tls_ ? "https://" : "http://") + std::string(host) + ":" +
         std::to_string(port_) + std::string(path);
}

void TlsTestServer::push(TestAction action) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(action));
}

void TlsTestServer::set_default(TestReply reply) {
  std::lock_guard lock(mutex_);
  default_reply_ = std::move(reply);
}

std::size_t TlsTestServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

std::size_t TlsTestServer::connection_count() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

std::vector<TestRequest> TlsTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

TestAction TlsTestServer::next_action() {
  std::lock_guard lock(mutex_);
  // The default is copied, not consumed, so it can answer any number of requests.
  if (script_.empty()) return {TestAction::Kind::Reply, default_reply_};
  TestAction action = std::move(script_.front());
  script_.pop_front();
  return action;
}

void TlsTestServer::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mutex_);
    // Checked under the same lock that registers the socket. Either the destructor finds the
    // socket in open_fds_ and shuts it down, or this loop sees stopping_ and closes it; no
    // connection slips between the two.
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Small writes (TLS session tickets, then an answer) must not wait for
    // the client's delayed acknowledgement.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    open_fds_.push_back(fd);
    const std::size_t number = ++connections_;
    workers_.emplace_back([this, fd, number] { serve(fd, number); });
  }
}

void TlsTestServer::serve(int fd, std::size_t connection_number) {
  // OpenSSL writes with write(2): a client that has gone away must give
  // EPIPE on this thread, not a SIGPIPE that ends the test process.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

  bool reset = false;
  {
    // The inner block ends the Connection, and with it the SSL object, before the descriptor is
    // closed below.
    Connection connection(fd, tls_ ? tls_->ctx : nullptr);
    std::string buffer;
    while (connection.ok()) {
      auto request = read_request(connection, buffer);
      if (!request) break;
      request->connection = connection_number;
      {
        std::lock_guard lock(mutex_);
        // Recorded before the answer is sent, so a client that has its reply can count on the
        // request being in requests().
        requests_.push_back(std::move(*request));
      }
      const TestAction action = next_action();
      if (action.kind == TestAction::Kind::Reset) {
        reset = true;
        break;
      }
      if (action.kind == TestAction::Kind::Hang) {
        // Wait, answering nothing, until the client leaves or the server stops.
        char sink[1024];
        while (connection.read_some(sink, sizeof sink) > 0) {
        }
        break;
      }
      if (!connection.write_all(render(action.reply))) break;
    }
  }
  {
    std::lock_guard lock(mutex_);
    // Removed before the close, since the number may be reused right after it and the destructor
    // would then shut down an unrelated descriptor.
    std::erase(open_fds_, fd);
  }
  if (reset) {
    // A zero linger time makes close send a TCP reset.
    linger option{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  }
  ::close(fd);
}

}  // namespace ty::testing
