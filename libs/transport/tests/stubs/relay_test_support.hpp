#pragma once
// Small helpers shared by the relay tests and benchmarks.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ty/core/logging/facility.hpp"
#include "ty/transport/socket.hpp"
#include "ty/transport/transport.hpp"

namespace ty::transport::testing {

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// Polls `done` every millisecond until it holds or `limit` has passed.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// True when a thread of this process carries `name`.
inline bool thread_named(std::string_view name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return true;
  }
  return false;
}

// A listening TCP socket on 127.0.0.1 and a random port.
inline Socket loopback_listener(std::uint16_t* port = nullptr) {
  Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener.fd(), 16);
  socklen_t length = sizeof address;
  ::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&address), &length);
  if (port != nullptr) *port = ntohs(address.sin_port);
  return listener;
}

// Two ends of one loopback TCP connection.
inline std::pair<Socket, Socket> tcp_pair() {
  std::uint16_t port = 0;
  Socket listener = loopback_listener(&port);
  Socket near(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  ::connect(near.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  Socket far(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  (void)set_no_delay(near);
  (void)set_no_delay(far);
  return {std::move(near), std::move(far)};
}

// Takes received frames until `count` have arrived or the link reports an error.
inline std::vector<ty::protocol::ReceivedData> receive(
    Transport& link, std::size_t count,
    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::vector<ty::protocol::ReceivedData> items;
  wait_until(
      [&] {
        auto item = link.try_recv();
        if (!item) return true;
        if (*item) items.push_back(std::move(**item));
        return items.size() >= count;
      },
      limit);
  return items;
}

// Takes every received frame until the link reports that it has ended.
struct Drained {
  std::vector<ty::protocol::ReceivedData> items;
  std::optional<TransportError> error;  // unset when the link did not end in time
};
inline Drained drain_until_closed(Transport& link,
                                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  Drained drained;
  wait_until(
      [&] {
        auto item = link.try_recv();
        if (!item) {
          drained.error = item.error();
          return true;
        }
        if (*item) drained.items.push_back(std::move(**item));
        return false;
      },
      limit);
  return drained;
}

// Routes this thread's log events to files in a private directory.
class LogCapture {
 public:
  LogCapture() {
    char pattern[] = "/tmp/ty-relay-log-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    core::LogFacilityOptions options;
    options.text_copy_fd = -1;
    facility_ =
        *core::LogFacility::open(dir_, "client", *core::LevelFilter::parse("trace"), options);
    scope_.emplace(*facility_);
  }
  ~LogCapture() {
    scope_.reset();
    facility_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::string network_log() const {
    std::ifstream in(dir_ / "network.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<core::LogFacility> facility_;
  std::optional<core::LogFacilityScope> scope_;
};

}  // namespace ty::transport::testing
