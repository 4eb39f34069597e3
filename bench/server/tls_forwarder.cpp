// A plain TLS forwarder: what TLS on both legs costs a relay by itself. Like
// bench_tcp_forwarder it listens on 127.0.0.1 (a random port, printed on standard
// error), takes two connections and passes bytes between them, one thread per
// direction; here each connection is a TLS server end (certificate and key given as
// arguments), so every byte is decrypted from one leg and encrypted for the other.
//
// It moves bytes the way a good TLS relay would: each receive takes as much as the
// socket holds (read-ahead into a large buffer), every record already received is
// decrypted before anything is sent, and the records made from them leave in one send
// (a write buffer in front of the socket, flushed per batch).
//   bench_tls_forwarder CERT KEY
#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr int kBatch = 256 * 1024;                 // plaintext passed on per send at most
constexpr int kRecord = 16 * 1024;                 // the largest TLS record's plaintext
constexpr long kWriteBuffer = kBatch + 64 * 1024;  // a batch's records with their overhead

void wait_for(int fd, short events) {
  pollfd ready{fd, events, 0};
  poll(&ready, 1, -1);
}

// Encrypts `size` bytes into the write buffer and sends what it holds.
bool write_all(SSL* ssl, int fd, const char* data, int size) {
  while (size > 0) {
    const int n = SSL_write(ssl, data, size);
    if (n > 0) {
      data += n;
      size -= n;
    } else if (SSL_get_error(ssl, n) == SSL_ERROR_WANT_WRITE) {
      wait_for(fd, POLLOUT);
    } else {
      return false;
    }
  }
  BIO* out = SSL_get_wbio(ssl);
  while (BIO_flush(out) <= 0) {
    if (!BIO_should_retry(out)) return false;
    wait_for(fd, POLLOUT);
  }
  return true;
}

void copy(SSL* from, int from_fd, SSL* to, int to_fd) {
  std::vector<char> buffer(kBatch);
  while (true) {
    // Everything decryptable without waiting, at least one record.
    int used = 0;
    bool open = true;
    while (used + kRecord <= kBatch) {
      const int got = SSL_read(from, buffer.data() + used, kBatch - used);
      if (got > 0) {
        used += got;
        continue;
      }
      const int error = SSL_get_error(from, got);
      if (error == SSL_ERROR_WANT_READ) {
        if (used > 0) break;
        wait_for(from_fd, POLLIN);
      } else if (error == SSL_ERROR_WANT_WRITE) {
        wait_for(from_fd, POLLOUT);
      } else {
        open = false;
        break;
      }
    }
    if (used > 0 && !write_all(to, to_fd, buffer.data(), used)) return;
    if (!open) break;
  }
  shutdown(to_fd, SHUT_WR);
}

// Accepts one connection and its TLS handshake; null when either fails. The socket is
// left non-blocking, with a write buffer in front of it.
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
  BIO* buffered = BIO_new(BIO_f_buffer());
  BIO_set_write_buffer_size(buffered, kWriteBuffer);
  BIO* socket = SSL_get_wbio(ssl);
  BIO_up_ref(socket);
  SSL_set0_wbio(ssl, BIO_push(buffered, socket));
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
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
  // Each receive takes whatever the socket holds, up to a batch.
  SSL_CTX_set_read_ahead(context, 1);
  SSL_CTX_set_default_read_buffer_len(context, kWriteBuffer);
  // No session tickets: its clients never resume, and a ticket arriving after the
  // handshake would sit among the first records of a round that a client keeps sealed.
  SSL_CTX_set_num_tickets(context, 0);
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
      std::thread there(copy, a, a_fd, b, b_fd);
      std::thread back(copy, b, b_fd, a, a_fd);
      there.join();
      back.join();
    }
    for (auto [ssl, fd] : {std::pair{a, a_fd}, std::pair{b, b_fd}}) {
      if (ssl) SSL_free(ssl);
      if (fd >= 0) close(fd);
    }
  }
}
