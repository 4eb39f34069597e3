// A plain TCP forwarder: the limit the relays are measured against. It listens on
// 127.0.0.1 (a random port, printed on standard error), takes two connections and
// copies bytes between them, one thread per direction, until either side closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <thread>
#include <vector>

namespace {

void copy(int from, int to) {
  std::vector<char> buffer(256 * 1024);
  while (true) {
    const ssize_t got = read(from, buffer.data(), buffer.size());
    if (got <= 0) break;
    for (ssize_t sent = 0; sent < got;) {
      const ssize_t n =
          send(to, buffer.data() + sent, static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += n;
    }
  }
  shutdown(to, SHUT_WR);
}

}  // namespace

int main() {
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
  std::fprintf(stderr, "forwarder listening on 127.0.0.1:%u\n", ntohs(address.sin_port));
  std::fflush(stderr);
  while (true) {
    const int a = accept(listener, nullptr, nullptr);
    const int b = accept(listener, nullptr, nullptr);
    if (a < 0 || b < 0) return 1;
    const int on = 1;
    setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::thread there(copy, a, b);
    std::thread back(copy, b, a);
    there.join();
    back.join();
    close(a);
    close(b);
  }
}
