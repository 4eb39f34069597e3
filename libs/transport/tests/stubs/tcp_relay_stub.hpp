#pragma once
// A TCP relay on 127.0.0.1 for tests: reads each end's join, answers it as
// told, and once two ends of one session have joined copies every carrier
// record of one end to the other unchanged.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ty/protocol/relay_frames.hpp"
#include "ty/transport/socket.hpp"

namespace ty::transport::testing {

class TcpRelayStub {
 public:
  enum class Answer { Ok, Silent, Refuse, DataFirst };
  explicit TcpRelayStub(Answer answer = Answer::Ok,
                        ty::protocol::AckStatus refusal = ty::protocol::AckStatus::Full);
  ~TcpRelayStub();
  TcpRelayStub(const TcpRelayStub&) = delete;
  TcpRelayStub& operator=(const TcpRelayStub&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Cuts every connection (as a relay that dies would).
  void kill_connections();
  std::vector<ty::protocol::RelayJoin> joins() const;
  // Records passed from one end to the other so far.
  std::size_t forwarded() const { return forwarded_; }

 private:
  void accept_loop();
  void serve(int fd);
  void pipe_records(int from, int to);

  Answer answer_;
  ty::protocol::AckStatus refusal_;
  Socket listener_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::vector<int> open_fds_;
  std::map<std::string, int> waiting_;  // session id -> fd of the end that joined first
  std::vector<ty::protocol::RelayJoin> joins_;
  std::atomic<std::size_t> forwarded_{0};
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace ty::transport::testing
