/*
 * Answers HTTP by hand on a free loopback port. One thread accepts connections and starts a thread
 * for each; that thread cuts requests out of the byte stream, passes them to handle and writes the
 * reply, keeping the connection open for the next. The stored envelopes and the client's key sit
 * behind one mutex, so posts, reads and the test's own calls see whole steps. Destruction wakes
 * the blocked threads by shutting the sockets down, and closes them only after the joins.
 */
#pragma once
// A small stand-in for the server's session channel endpoints over plain HTTP
// on loopback. Per direction it keeps what was posted and hands out, on
// request, the envelopes after a number, lowest first; it also keeps the two
// ends' handshake keys. Posts can be held back so that they reach it "late",
// the way concurrent senders' posts overtake one another.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ty::testing {

class EnvelopeStore {
 public:
  // Serves the session `session_id`; its GET handshake answers `viewer_public_hex`
  // as the viewer's key.
  explicit EnvelopeStore(std::string session_id, std::string viewer_public_hex = {})
      : session_(std::move(session_id)), viewer_public_(std::move(viewer_public_hex)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(listen_fd_);
      throw std::runtime_error("envelope store: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    // Started last: the port is known, the socket listens, and the members declared after
    // acceptor_, the mutex among them, are already constructed.
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  EnvelopeStore(const EnvelopeStore&) = delete;
  EnvelopeStore& operator=(const EnvelopeStore&) = delete;
  ~EnvelopeStore() {
    {
      // The flag and the shutdowns share one lock with accept_loop: a new connection is either
      // listed here already or meets the flag there.
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(listen_fd_, SHUT_RDWR);
    // Only the acceptor adds to workers_ and connections_, so it has to end before they are walked
    // without the lock. The descriptors are closed last, since a closed number could be reused
    // while a worker still reads from it.
    acceptor_.join();
    for (auto& worker : workers_) worker.join();
    for (int fd : connections_) ::close(fd);
    ::close(listen_fd_);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Envelopes of `direction` that a GET can see.
  std::size_t stored(const std::string& direction) {
    std::lock_guard lock(mutex_);
    // Looking up an unknown direction creates an empty entry, hence the 0 and the lack of const.
    return visible_[direction].size();
  }

  // Posts for which `hold` is true are kept out of sight until release_held().
  void hold_back(std::function<bool(std::uint64_t)> hold) {
    // The callback runs inside handle with the mutex held, so it must not call back into the
    // store.
    std::lock_guard lock(mutex_);
    hold_ = std::move(hold);
  }
  void release_held() {
    std::lock_guard lock(mutex_);
    // The hold condition stays in place, so later posts that match it are held again.
    for (auto& [key, envelope] : held_) visible_[key.first][key.second] = envelope;
    held_.clear();
  }
  std::size_t held_count() const {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      connections_.push_back(fd);
      if (stopping_) {
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      std::size_t head_end;
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t got = ::recv(fd, chunk, sizeof(chunk), 0);
        if (got <= 0) return;
        buffer.append(chunk, static_cast<std::size_t>(got));
      }
      const std::string head = buffer.substr(0, head_end);
      // Stays 0 for a request without the header. Both spellings are 16 characters long with the
      // colon and space, which gives the offset below.
      std::size_t length = 0;
      for (const char* name : {"Content-Length: ", "content-length: "})
        if (auto at = head.find(name); at != std::string::npos)
          length = std::stoul(head.substr(at + 16));
      while (buffer.size() < head_end + 4 + length) {
        const ssize_t got = ::recv(fd, chunk, sizeof(chunk), 0);
        if (got <= 0) return;
        buffer.append(chunk, static_cast<std::size_t>(got));
      }
      const std::string body = buffer.substr(head_end + 4, length);
      // What is left may be the start of the next request on this connection.
      buffer.erase(0, head_end + 4 + length);
      const std::string method = head.substr(0, head.find(' '));
      // For GET /x HTTP/1.1 the method has 3 characters, so the target starts at 4 and runs to the
      // next space.
      const std::size_t target_at = method.size() + 1;
      const std::string target = head.substr(target_at, head.find(' ', target_at) - target_at);
      const auto [status, reply] = handle(method, target, body);
      const std::string answer = "HTTP/1.1 " + std::to_string(status) +
                                 " X\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(reply.size()) + "\r\n\r\n" + reply;
      // MSG_NOSIGNAL turns a closed peer into an error return rather than a SIGPIPE that would end
      // the test program.
      if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(answer.size()))
        return;
    }
  }

  std::pair<int, std::string> handle(const std::string& method, const std::string& target,
                                     const std::string& body) {
    const std::string prefix = "/v1/sessions/" + session_;
    if (target.rfind(prefix, 0) != 0) return {404, "{}"};
    const std::string rest = target.substr(prefix.size());
    std::lock_guard lock(mutex_);
    if (rest == "/handshake" && method == "POST") {
      client_public_ = nlohmann::json::parse(body)["ephemeralPublicHex"];
      return {200, "{}"};
    }
    if (rest == "/handshake") {
      nlohmann::json reply{{"viewerPublicHex", viewer_public_}};
      // The client's key is null until the client has posted it.
      reply["clientPublicHex"] =
          client_public_.empty() ? nlohmann::json() : nlohmann::json(client_public_);
      return {200, reply.dump()};
    }
    if (rest == "/envelopes" && method == "POST") {
      const auto posted = nlohmann::json::parse(body);
      const std::string direction = posted["direction"];
      const std::uint64_t seq = posted["seq"];
      nlohmann::json envelope{{"seq", seq},
                              {"nonceHex", posted["nonceHex"]},
                              {"ciphertextHex", posted["ciphertextHex"]}};
      // Either map keeps one envelope per direction and number, so a repeated post replaces the
      // earlier one there.
      if (hold_ && hold_(seq))
        held_[{direction, seq}] = std::move(envelope);
      else
        visible_[direction][seq] = std::move(envelope);
      return {200, "{}"};
    }
    const std::string query = "/envelopes?direction=";
    if (rest.rfind(query, 0) == 0 && method == "GET") {
      const auto amp = rest.find("&after=");
      const std::string direction = rest.substr(query.size(), amp - query.size());
      const std::uint64_t after = std::stoull(rest.substr(amp + 7));
      auto list = nlohmann::json::array();
      auto& stored = visible_[direction];
      // The bound is strict: with 3, 4 and 6 stored, after=4 returns 6 alone.
      for (auto it = stored.upper_bound(after); it != stored.end(); ++it)
        list.push_back(it->second);
      return {200, nlohmann::json{{"envelopes", list}}.dump()};
    }
    return {404, "{}"};
  }

  const std::string session_;
  const std::string viewer_public_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::vector<int> connections_;
  std::vector<std::thread> workers_;
  std::string client_public_;
  std::function<bool(std::uint64_t)> hold_;
  std::map<std::string, std::map<std::uint64_t, nlohmann::json>> visible_;
  std::map<std::pair<std::string, std::uint64_t>, nlohmann::json> held_;
};

}  // namespace ty::testing
