// A plain TLS forwarder: what TLS on both legs costs a relay by itself. Like
// bench_tcp_forwarder it listens on 127.0.0.1 (a random port, printed on standard
// error), takes two connections and passes bytes between them, one thread per
// direction; here each connection is a TLS server end (certificate and key given as
// arguments), so every byte is decrypted from one leg and encrypted for the other.
//   bench_tls_forwarder CERT KEY
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <thread>
#include <utility>
#include <vector>

namespace {

void copy(SSL* from, SSL* to, int to_fd) {
  std::vector<char> buffer(256 * 1024);
  while (true) {
    const int got = SSL_read(from, buffer.data(), static_cast<int>(buffer.size()));
    if (got <= 0) break;
    for (int sent = 0; sent < got;) {
      const int n = SSL_write(to, buffer.data() + sent, got - sent);
      if (n <= 0) return;
      sent += n;
    }
  }
  shutdown(to_fd, SHUT_WR);
}

// Accepts one connection and its TLS handshake; null when either fails.
SSL* accept_tls(int listener, SSL_CTX* context, int& fd) {
  fd = accept(listener, nullptr, nullptr);
  if (fd < 0) return nullptr;
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    close(fd);
    return nullptr;
  }
  return ssl;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  // A leg closed by its end is noticed as a failed write, not as a signal that ends
  // the forwarder.
  std::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr || SSL_CTX_use_certificate_chain_file(context, argv[1]) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, argv[2], SSL_FILETYPE_PEM) != 1) {
    return 1;
  }
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 4) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 1;
  }
  std::fprintf(stderr, "tls forwarder listening on 127.0.0.1:%u\n", ntohs(address.sin_port));
  std::fflush(stderr);
  while (true) {
    int a_fd = -1;
    int b_fd = -1;
    SSL* a = accept_tls(listener, context, a_fd);
    SSL* b = a ? accept_tls(listener, context, b_fd) : nullptr;
    if (a && b) {
      std::thread there(copy, a, b, b_fd);
      std::thread back(copy, b, a, a_fd);
      there.join();
      back.join();
    }
    for (auto [ssl, fd] : {std::pair{a, a_fd}, std::pair{b, b_fd}}) {
      if (ssl) SSL_free(ssl);
      if (fd >= 0) close(fd);
    }
  }
}
