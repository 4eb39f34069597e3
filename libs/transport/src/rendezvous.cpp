/*
 * Finds a direct TCP connection by accepting and connecting at the same time on one thread, and
 * lets an exchange of hellos decide which connection counts. Each round of Rendezvous::run
 * accepts, starts due connects, polls, advances the attempts that have events and closes late
 * ones. The end with role 1 sends its hello as soon as a connection is up, the other answers once
 * it has checked it, and the first attempt to get through becomes the TcpLink. Attempts are
 * addressed by index, so a failed one is closed in place and erased later.
 */
#include "ty/transport/rendezvous.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "ty/core/text.hpp"
#include "ty/transport/carrier.hpp"

namespace ty::transport {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kHelloMagic = "RPH1";

// Decides who speaks first. The leading end is done when it has read a valid reply, the other when
// it has sent one.
bool leads(std::uint8_t role) {
  return role == 1;
}

ty::protocol::Role role_from_byte(std::uint8_t role) {
  return role == 1 ? ty::protocol::Role::Client : ty::protocol::Role::Viewer;
}

// Settings of a connection that carries a hello: blocking, no-delay, 2 s to
// read the peer's hello, 5 s to write.
std::expected<void, IoError> prepare_hello_socket(const Socket& socket) {
  if (auto set = set_nonblocking(socket, false); !set) return set;
  if (auto set = set_no_delay(socket); !set) return set;
  if (auto set = set_read_timeout(socket, kHelloReadTimeout); !set) return set;
  return set_write_timeout(socket, kTcpWriteTimeout);
}

// sockaddr_storage has room for both families; length tells connect how much of it is in use.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// "a.b.c.d:port" or "[v6]:port".
std::optional<SocketAddress> parse_socket_address(const PeerCandidate& candidate) {
  SocketAddress address;
  const std::string& host = candidate.host;
  // The brackets select IPv6: [::1] is parsed as ::1, while a bare ::1 goes to the IPv4 parser and
  // fails. Host names fail as well, since inet_pton looks nothing up.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    const std::string inner = host.substr(1, host.size() - 2);
    if (::inet_pton(AF_INET6, inner.c_str(), &v6->sin6_addr) != 1) return std::nullopt;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(candidate.port);
    address.length = sizeof(sockaddr_in6);
    return address;
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) return std::nullopt;
  v4->sin_family = AF_INET;
  v4->sin_port = htons(candidate.port);
  address.length = sizeof(sockaddr_in);
  return address;
}

// One connection in the rendezvous, accepted or made by this end.
struct Attempt {
  // Outgoing connections begin in Connecting and are watched for writability; accepted ones pass
  // straight to AwaitingHello and are watched for input.
  enum class Phase { Connecting, AwaitingHello };
  Socket socket;
  Phase phase = Phase::Connecting;
  std::optional<std::size_t> candidate;  // set for outgoing connections
  Clock::time_point deadline;            // of the connect, then of the hello read
  std::uint8_t header[4] = {};
  // Both read counts survive from one poll to the next, so a hello that arrives in pieces
  // continues where it stopped.
  std::size_t header_read = 0;
  std::vector<std::uint8_t> body;
  std::size_t body_read = 0;
};

enum class Progress { Waiting, HelloReceived };

// Reads what has arrived of the peer's hello record, never past its end.
std::expected<Progress, PathError> read_hello_part(Attempt& attempt) {
  for (;;) {
    std::uint8_t* target = nullptr;
    std::size_t wanted = 0;
    if (attempt.header_read < sizeof attempt.header) {
      target = attempt.header + attempt.header_read;
      wanted = sizeof attempt.header - attempt.header_read;
    } else {
      // An empty body means that the length has not been decoded yet. If it decodes to 0, the
      // record counts as received at once and check_hello refuses it as too short.
      if (attempt.body.empty()) {
        const auto length = ty::protocol::carrier_record_length(attempt.header);
        if (!length) return std::unexpected(PathError::protocol(ty::protocol::FrameError::TooBig));
        attempt.body.resize(*length);
      }
      if (attempt.body_read == attempt.body.size()) return Progress::HelloReceived;
      target = attempt.body.data() + attempt.body_read;
      wanted = attempt.body.size() - attempt.body_read;
    }
    // Asks for no more than the record still lacks, so bytes sent right after the hello stay in
    // the socket for the link. A header arriving as 3 bytes and then 1 takes header_read from 0 to
    // 3 to 4 before the body is sized.
    const ssize_t got = ::recv(attempt.socket.fd(), target, wanted, MSG_DONTWAIT);
    if (got == 0) {
      return std::unexpected(PathError::from_io(IoError{
          std::make_error_code(std::errc::connection_reset), "bağlantı karşı uçta kapandı"}));
    }
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Progress::Waiting;
      return std::unexpected(PathError::from_io(last_io_error()));
    }
    if (attempt.header_read < sizeof attempt.header) {
      attempt.header_read += static_cast<std::size_t>(got);
    } else {
      attempt.body_read += static_cast<std::size_t>(got);
    }
  }
}

// MSG_PEEK leaves a waiting byte in the stream for the link to read. Only an orderly end gives 0;
// an open connection with nothing to read gives EAGAIN and counts as not closed.
bool peer_has_closed(const Socket& socket) {
  std::uint8_t byte = 0;
  const ssize_t got = ::recv(socket.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got == 0;
}

// Keeps a reference to the listener and views of the candidates and the session id, so the
// caller's objects must outlive it.
class Rendezvous {
 public:
  Rendezvous(const Socket& listener, std::span<const PeerCandidate> candidates, std::uint8_t role,
             std::string_view session_id)
      : listener_(listener),
        candidates_(candidates),
        role_(role),
        session_id_(session_id),
        hello_(encode_hello(role, session_id)),
        next_try_(candidates.size(), Clock::time_point{}),
        busy_(candidates.size(), false) {}

  // The limit ends accepting and connecting, not the attempts under way: those may run to their
  // own deadlines, so the call can last longer than the limit. Once none is left it returns the
  // last recorded error.
  std::expected<std::unique_ptr<TcpLink>, PathError> run(std::chrono::milliseconds limit) {
    const auto start = Clock::now();
    // Accepting must never wait; the listener is normally non-blocking already.
    (void)set_nonblocking(listener_, true);
    for (;;) {
      const auto now = Clock::now();
      const bool open = now - start < limit;
      if (!open && attempts_.empty()) return std::unexpected(last_error_);
      if (open) {
        accept_pending();
        if (auto started = start_connects(now); !started) return std::unexpected(started.error());
      }
      // Nothing can be finished at this point; the call removes attempts that failed while being
      // accepted, so that closed sockets are not polled.
      if (auto link = take_finished()) return std::move(*link);
      // time_point::max() tells wait_for_events that accepting is over and the listener should be
      // left out.
      wait_for_events(open ? start + limit : Clock::time_point::max());
      if (auto link = take_finished()) return std::move(*link);
      expire(Clock::now());
    }
  }

 private:
  // Keeps the slot in attempts_, because callers are looping over indexes that an erase would
  // shift. An outgoing attempt also frees its candidate for another connect after
  // kRendezvousPause; an accepted one has no candidate to retry.
  void fail(std::size_t index, PathError error) {
    last_error_ = std::move(error);
    if (auto candidate = attempts_[index].candidate) {
      busy_[*candidate] = false;
      next_try_[*candidate] = Clock::now() + kRendezvousPause;
    }
    attempts_[index].socket.reset();  // removed by take_finished / expire
    dead_ = true;
  }

  // Erasing shifts the indexes, so this runs only outside the loops over attempts_ and while
  // finished_ is empty.
  void drop_dead() {
    if (!dead_) return;
    std::erase_if(attempts_, [](const Attempt& attempt) { return !attempt.socket.valid(); });
    dead_ = false;
  }

  void accept_pending() {
    for (;;) {
      Socket accepted(::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!accepted.valid()) {
        if (errno == EINTR) continue;
        // EAGAIN merely says that the queue is empty; recording it would overwrite a more useful
        // earlier error.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ETIMEDOUT)
          last_error_ = PathError::from_io(last_io_error());
        return;
      }
      Attempt attempt;
      attempt.socket = std::move(accepted);
      attempts_.push_back(std::move(attempt));
      connected(attempts_.size() - 1);
    }
  }

  // Starts a connect to every candidate that has no connection under way.
  // A candidate that is no address ends the whole attempt.
  std::expected<void, PathError> start_connects(Clock::time_point now) {
    for (std::size_t i = 0; i < candidates_.size(); ++i) {
      // next_try_ starts at the clock's epoch, so every candidate is due in the first round.
      if (busy_[i] || now < next_try_[i]) continue;
      const auto address = parse_socket_address(candidates_[i]);
      if (!address) return std::unexpected(PathError{PathError::Kind::P2pFailed, {}, {}});
      Socket socket(
          ::socket(address->storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (!socket.valid()) {
        last_error_ = PathError::from_io(last_io_error());
        next_try_[i] = now + kRendezvousPause;
        continue;
      }
      Attempt attempt;
      attempt.candidate = i;
      attempt.deadline = now + kCandidateConnectTimeout;
      // A non-blocking connect normally reports EINPROGRESS and its outcome shows up later in
      // progress(). One that succeeds at once takes the same way, as its socket polls writable
      // immediately.
      if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address->storage),
                    address->length) < 0 &&
          errno != EINPROGRESS) {
        last_error_ = PathError::from_io(last_io_error());
        next_try_[i] = now + kRendezvousPause;
        continue;
      }
      attempt.socket = std::move(socket);
      busy_[i] = true;
      attempts_.push_back(std::move(attempt));
    }
    return {};
  }

  // A connection is up: the leading end speaks first.
  void connected(std::size_t index) {
    Attempt& attempt = attempts_[index];
    // hello_ is empty when the session id is empty or longer than 64 bytes; a connection that
    // comes up then fails as SessionMismatch.
    if (!hello_) return fail(index, PathError{PathError::Kind::SessionMismatch, {}, {}});
    (void)set_no_delay(attempt.socket);
    attempt.phase = Attempt::Phase::AwaitingHello;
    // Replaces the connect deadline, so the peer gets the full hello time however long the connect
    // took.
    attempt.deadline = Clock::now() + kHelloReadTimeout;
    if (leads(role_)) {
      if (auto sent = send_hello(attempt.socket); !sent) return fail(index, sent.error());
    }
  }

  // Sends in one non-blocking call so that one slow peer cannot hold up the other attempts. A
  // hello has at most 4 + 1 + 1 + 64 = 70 bytes plus the record header; a partial write counts as
  // a failure because no write position is kept for resuming.
  std::expected<void, PathError> send_hello(const Socket& socket) {
    auto record = ty::protocol::carrier_record(*hello_);
    if (!record) return std::unexpected(PathError::protocol(record.error()));
    const ssize_t sent =
        ::send(socket.fd(), record->data(), record->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) return std::unexpected(PathError::from_io(last_io_error()));
    if (static_cast<std::size_t>(sent) != record->size())
      return std::unexpected(PathError::from_io(io_error(EAGAIN)));
    return {};
  }

  void wait_for_events(Clock::time_point limit_end) {
    const bool accepting = limit_end != Clock::time_point::max();
    std::vector<pollfd> watched;
    if (accepting) watched.push_back({listener_.fd(), POLLIN, 0});
    // first is 1 while the listener leads the list and 0 afterwards, so watched[first + i] belongs
    // to attempts_[i].
    const std::size_t first = watched.size();
    // Sleeps no longer than kRendezvousPause, so due retries and new connects get their turn even
    // when no socket has an event.
    auto wake = std::min(limit_end, Clock::now() + kRendezvousPause);
    for (const auto& attempt : attempts_) {
      watched.push_back(
          {attempt.socket.fd(),
           static_cast<short>(attempt.phase == Attempt::Phase::Connecting ? POLLOUT : POLLIN), 0});
      wake = std::min(wake, attempt.deadline);
    }
    // Rounded up: with 0.4 ms left, rounding down would give a timeout of 0 and the loop would
    // spin until the time came. The clamp below matters as well, since poll takes a negative
    // timeout as endless.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now());
    const int ready = ::poll(watched.data(), watched.size(),
                             static_cast<int>(std::max<long long>(0, wait.count())));
    if (ready <= 0) return;
    // Stops at the first success, so a second one in the same round cannot overwrite finished_.
    for (std::size_t i = 0; i < attempts_.size() && !finished_; ++i) {
      const short events = watched[first + i].revents;
      if (events == 0 || !attempts_[i].socket.valid()) continue;
      progress(i);
    }
  }

  void progress(std::size_t index) {
    Attempt& attempt = attempts_[index];
    if (attempt.phase == Attempt::Phase::Connecting) {
      // A refused connect wakes the poll just like a completed one; SO_ERROR tells the two apart.
      int error = 0;
      socklen_t size = sizeof error;
      if (::getsockopt(attempt.socket.fd(), SOL_SOCKET, SO_ERROR, &error, &size) < 0) error = errno;
      if (error != 0) return fail(index, PathError::from_io(io_error(error)));
      return connected(index);
    }
    auto read = read_hello_part(attempt);
    if (!read) return fail(index, read.error());
    if (*read == Progress::Waiting) return;
    if (auto checked = check_hello(attempt.body, session_id_); !checked)
      return fail(index, checked.error());
    // Has to precede write_frame, which expects a blocking socket and would treat EAGAIN as a
    // failure.
    if (auto set = prepare_hello_socket(attempt.socket); !set)
      return fail(index, PathError::from_io(set.error()));
    // The reply goes out only after the peer's hello has passed the check, so for the leading end
    // a reply means that this side accepted the session.
    if (!leads(role_)) {
      if (auto sent = write_frame(attempt.socket, *hello_); !sent) return fail(index, sent.error());
      // A client that gave up on this connection has closed it: keeping it
      // would leave this end with a dead link while the client goes on.
      if (peer_has_closed(attempt.socket))
        return fail(index,
                    PathError::from_io(IoError{std::make_error_code(std::errc::connection_reset),
                                               "bağlantı karşı uçta kapandı"}));
    }
    finished_ = index;
  }

  // An empty result means that the search goes on. The winning socket is moved out before
  // attempts_.clear() drops the remaining attempts.
  std::optional<std::expected<std::unique_ptr<TcpLink>, PathError>> take_finished() {
    if (finished_) {
      Socket socket = std::move(attempts_[*finished_].socket);
      finished_.reset();
      attempts_.clear();
      auto link = start_tcp_link(std::move(socket), role_from_byte(role_), TransportKind::Direct);
      if (link) return std::move(*link);
      last_error_ = PathError::from_io(link.error());
    }
    drop_dead();
    return std::nullopt;
  }

  void expire(Clock::time_point now) {
    for (std::size_t i = 0; i < attempts_.size(); ++i) {
      // The comparison includes the deadline itself, so an attempt whose deadline ended the poll
      // is closed in the same round. Closing keeps the slot, and the loop can go on by index.
      if (attempts_[i].socket.valid() && now >= attempts_[i].deadline)
        fail(i, PathError::from_io(io_error(ETIMEDOUT)));
    }
    drop_dead();
  }

  const Socket& listener_;
  std::span<const PeerCandidate> candidates_;
  std::uint8_t role_;
  std::string_view session_id_;
  std::optional<std::vector<std::uint8_t>> hello_;
  std::vector<Clock::time_point> next_try_;
  std::vector<bool> busy_;
  std::vector<Attempt> attempts_;
  std::optional<std::size_t> finished_;
  bool dead_ = false;
  // The starting value is what run returns when nothing was recorded, for example with no
  // candidates and no incoming connection.
  PathError last_error_{PathError::Kind::P2pFailed, {}, {}};
};

}  // namespace

// Lays out the magic, the role, the id length and the id: role 1 with "abc" gives 4 + 1 + 1 + 3 =
// 9 bytes. The bound of 64 also keeps the length within its single byte.
std::optional<std::vector<std::uint8_t>> encode_hello(std::uint8_t role,
                                                      std::string_view session_id) {
  if (session_id.empty() || session_id.size() > 64) return std::nullopt;
  std::vector<std::uint8_t> hello(kHelloMagic.begin(), kHelloMagic.end());
  hello.push_back(role);
  hello.push_back(static_cast<std::uint8_t>(session_id.size()));
  hello.insert(hello.end(), session_id.begin(), session_id.end());
  return hello;
}

std::expected<void, PathError> check_hello(std::span<const std::uint8_t> record,
                                           std::string_view session_id) {
  // The fixed part is 6 bytes, so record[5] may be read only after this test.
  if (record.size() < 6 || std::memcmp(record.data(), kHelloMagic.data(), 4) != 0)
    return std::unexpected(PathError::protocol(ty::protocol::FrameError::Invalid));
  const std::size_t length = record[5];
  // A length byte of 10 needs 16 bytes in all; a record of 12 is reported as Truncated before the
  // view below could reach past its end.
  if (6 + length > record.size())
    return std::unexpected(PathError::protocol(ty::protocol::FrameError::Truncated));
  const std::string_view peer_id(reinterpret_cast<const char*>(record.data()) + 6, length);
  if (!core::is_valid_utf8(peer_id) || peer_id != session_id)
    return std::unexpected(PathError{PathError::Kind::SessionMismatch, {}, {}});
  return {};
}

// Runs the exchange on one connection that is already up, blocking the caller. Unlike in
// Rendezvous, this end writes its hello before reading whatever its role is, so two ends that both
// use it do not wait for each other.
std::expected<std::unique_ptr<TcpLink>, PathError> p2p_hello(Socket socket, std::uint8_t role,
                                                             std::string_view session_id) {
  // Sets the timeouts first, so a silent peer cannot block read_frame forever.
  if (auto set = prepare_hello_socket(socket); !set)
    return std::unexpected(PathError::from_io(set.error()));
  const auto hello = encode_hello(role, session_id);
  if (!hello) return std::unexpected(PathError{PathError::Kind::SessionMismatch, {}, {}});
  if (auto sent = write_frame(socket, *hello); !sent) return std::unexpected(sent.error());
  auto record = read_frame(socket);
  if (!record) return std::unexpected(record.error());
  if (auto checked = check_hello(*record, session_id); !checked)
    return std::unexpected(checked.error());
  auto link = start_tcp_link(std::move(socket), role_from_byte(role), TransportKind::Direct);
  if (!link) return std::unexpected(PathError::from_io(link.error()));
  return std::move(*link);
}

std::expected<std::unique_ptr<TcpLink>, PathError> p2p_rendezvous(
    const Socket& listener, std::span<const PeerCandidate> candidates, std::uint8_t role,
    std::string_view session_id, std::chrono::milliseconds limit) {
  return Rendezvous(listener, candidates, role, session_id).run(limit);
}

}  // namespace ty::transport
