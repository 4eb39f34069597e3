// Both ends of a channel against a small envelope store that keeps, per
// direction, what was posted and hands out on request the envelopes after a
// number, lowest first. The store can hold back posts to make them reach it
// "late", the way concurrent senders' posts overtake one another.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ty/desktop/channel.hpp"

namespace ty::desktop {
namespace {

// Both the store's URL prefix and the key derivation in the second test use this text, so the two
// ends have to be given the same one.
const std::string kSession = "fedcba98-7654-3210-fedc-ba9876543210";

// A small HTTP server on loopback. One thread accepts connections and starts a worker for each; a
// worker cuts requests out of its byte stream and passes them to handle(), which works on the
// shared maps under mutex_. Tests change what readers can see through hold_back() and
// release_held() while the workers run.
class EnvelopeStore {
 public:
  explicit EnvelopeStore(std::string viewer_public_hex)
      : viewer_public_(std::move(viewer_public_hex)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The address is zeroed, so the port is 0 and the kernel picks a free one. getsockname() below
    // reads back which one it chose, which lets several stores run at once.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("envelope store: cannot listen");
    port_ = ntohs(address.sin_port);
    // Started last in the constructor body: by then the members are built and the socket listens,
    // so the thread finds everything it uses in place.
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~EnvelopeStore() {
    {
      // Shutting the connections down makes blocked recv() calls return, which ends the workers.
      // The lock is dropped before joining, because a worker or the acceptor may still need it to
      // finish.
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(listen_fd_, SHUT_RDWR);
    // The acceptor is the one thread that adds to workers_. Once it has ended, the vector can no
    // longer grow while the next line walks it.
    acceptor_.join();
    for (auto& worker : workers_) worker.join();
    ::close(listen_fd_);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Posts for which `hold` is true are kept out of sight until release_held().
  void hold_back(std::function<bool(std::uint64_t)> hold) {
    // The predicate is consulted when a post arrives, so it affects later posts and leaves
    // envelopes already stored where they are.
    std::lock_guard lock(mutex_);
    hold_ = std::move(hold);
  }
  void release_held() {
    std::lock_guard lock(mutex_);
    // Each envelope goes back under its own number and so sorts in among those already visible. A
    // reader that has moved on to after=6 will not be given a late 5 unless it asks from lower
    // down.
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
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      // The destructor's shutdown of the listening socket makes accept() fail, which is the normal
      // way out of this loop.
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      // A connection accepted after the destructor went through connections_ would miss its
      // shutdown, and its worker would block the join. It is closed here instead.
      if (stopping_) {
        ::close(fd);
        return;
      }
      connections_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Answers requests on one connection until the peer closes it or a send fails. The buffer
  // outlives each round because one recv() may bring part of a request or more than one.
  void serve(int fd) {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      auto header_end = buffer.find("\r\n\r\n");
      while (header_end == std::string::npos) {
        ssize_t got = ::recv(fd, chunk, sizeof(chunk), 0);
        if (got <= 0) return;
        buffer.append(chunk, static_cast<std::size_t>(got));
        header_end = buffer.find("\r\n\r\n");
      }
      const std::string head = buffer.substr(0, header_end);
      std::size_t content_length = 0;
      // Leaving off the first letter matches both "Content-Length" and "content-Length". The
      // search text is 15 characters long, hence the offset to the digits. Without the header the
      // body is taken as empty.
      if (auto at = head.find("ontent-Length: "); at != std::string::npos)
        content_length = std::stoul(head.substr(at + 15));
      while (buffer.size() < header_end + 4 + content_length) {
        ssize_t got = ::recv(fd, chunk, sizeof(chunk), 0);
        if (got <= 0) return;
        buffer.append(chunk, static_cast<std::size_t>(got));
      }
      const std::string body = buffer.substr(header_end + 4, content_length);
      // Drops just this request, keeping any bytes of the next one that have already arrived.
      buffer.erase(0, header_end + 4 + content_length);
      const std::string method = head.substr(0, head.find(' '));
      // Takes what lies between the first two spaces. For "GET /x HTTP/1.1" the method has 3
      // characters, the target starts at 4 and the second space is at 6, so the length is 6 - 3 -
      // 1 = 2.
      const std::string target =
          head.substr(method.size() + 1, head.find(' ', method.size() + 1) - method.size() - 1);
      auto [status, reply] = handle(method, target, body);
      std::string answer = "HTTP/1.1 " + std::to_string(status) +
                           " X\r\nContent-Type: application/json\r\n" +
                           "Content-Length: " + std::to_string(reply.size()) + "\r\n\r\n" + reply;
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
      // could end the whole test process.
      if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(answer.size()))
        return;
    }
  }

  // Maps one request to a status and a JSON reply. The lock is held from the routing on, so a read
  // sees a post either wholly or not at all.
  std::pair<int, std::string> handle(const std::string& method, const std::string& target,
                                     const std::string& body) {
    const std::string prefix = "/v1/sessions/" + kSession;
    if (target.rfind(prefix, 0) != 0) return {404, "{}"};
    const std::string rest = target.substr(prefix.size());
    std::lock_guard lock(mutex_);
    if (rest == "/handshake" && method == "POST") {
      client_public_ = nlohmann::json::parse(body)["ephemeralPublicHex"];
      return {200, "{}"};
    }
    if (rest == "/handshake") {
      // The viewer's key is known from construction, while the client's is reported as null until
      // its handshake post has arrived. A poller can thus tell "not yet" from a key.
      nlohmann::json reply{{"viewerPublicHex", viewer_public_}};
      reply["clientPublicHex"] =
          client_public_.empty() ? nlohmann::json() : nlohmann::json(client_public_);
      return {200, reply.dump()};
    }
    if (rest == "/envelopes" && method == "POST") {
      auto posted = nlohmann::json::parse(body);
      const std::string direction = posted["direction"];
      const std::uint64_t seq = posted["seq"];
      nlohmann::json envelope{{"seq", seq},
                              {"nonceHex", posted["nonceHex"]},
                              {"ciphertextHex", posted["ciphertextHex"]}};
      // With no predicate set, every post becomes visible at once. A held post is still answered
      // with 200, so its sender cannot tell the difference.
      if (hold_ && hold_(seq))
        held_[{direction, seq}] = envelope;
      else
        visible_[direction][seq] = envelope;
      return {200, "{}"};
    }
    const std::string query = "/envelopes?direction=";
    if (rest.rfind(query, 0) == 0 && method == "GET") {
      const auto amp = rest.find("&after=");
      const std::string direction = rest.substr(query.size(), amp - query.size());
      const std::uint64_t after = std::stoull(rest.substr(amp + 7));
      nlohmann::json list = nlohmann::json::array();
      auto& stored = visible_[direction];
      // upper_bound() starts strictly after the given number: after=5 begins at 6 or the next one
      // stored. The map's order gives the lowest number first.
      for (auto it = stored.upper_bound(after); it != stored.end(); ++it)
        list.push_back(it->second);
      return {200, nlohmann::json{{"envelopes", list}}.dump()};
    }
    return {404, "{}"};
  }

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::vector<int> connections_;
  std::vector<std::thread> workers_;
  std::string viewer_public_;
  std::string client_public_;
  std::function<bool(std::uint64_t)> hold_;
  std::map<std::string, std::map<std::uint64_t, nlohmann::json>> visible_;
  // Keyed by direction and number together, so the same number used in both directions takes two
  // entries.
  std::map<std::pair<std::string, std::uint64_t>, nlohmann::json> held_;
};

std::string text_of(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(ChannelThroughStore, TwoEndsOnTwoThreadsReachReadyAndTalkBothWays) {
  auto viewer_key = generate_ephemeral_key();
  EnvelopeStore store(viewer_key.public_hex());
  const std::string base = store.base();
  auto identity = authentication::generate_identity();
  ChannelState client = new_client_channel(kSession, RelayLink{});
  // The key is moved into the channel, so its public half had to be read for the store before this
  // point.
  ChannelState viewer = new_viewer_channel(kSession, std::move(viewer_key), RelayLink{});

  std::thread client_loop([&] {
    // The pass limit makes a handshake that never completes fail the assertions below instead of
    // hanging the test. Each thread touches just its own channel state; the two meet only through
    // the store.
    for (int pass = 0; pass < 500 && !client.encrypted; ++pass) {
      std::optional<HandshakeRequest> request;
      if (!client.handshake_posted)
        request = build_handshake_body(kSession, client.ephemeral.public_hex(), identity,
                                       core::unix_millis_u128())
                      .value();
      post_handshake(base, client, std::move(request));
    }
  });
  std::thread viewer_loop([&] {
    for (int pass = 0; pass < 500 && !viewer.encrypted; ++pass)
      establish_channel(base, viewer, "viewer", "client");
  });
  client_loop.join();
  viewer_loop.join();
  ASSERT_TRUE(client.encrypted);
  ASSERT_TRUE(viewer.encrypted);

  EXPECT_TRUE(send_channel_message(base, client, "client", text_bytes("merhaba viewer")));
  EXPECT_TRUE(send_channel_message(base, viewer, "viewer", text_bytes("merhaba client")));
  // The viewer may already hold the client's message from its last step.
  std::vector<std::string> at_viewer, at_client;
  for (int pass = 0; pass < 100 && (at_viewer.empty() || at_client.empty()); ++pass) {
    for (auto& m : poll_channel_messages(base, viewer, "client")) at_viewer.push_back(text_of(m));
    for (auto& m : poll_channel_messages(base, client, "viewer")) at_client.push_back(text_of(m));
  }
  // Comparing whole lists also catches a second copy, or handshake traffic showing up as a
  // message.
  EXPECT_EQ(at_viewer, std::vector<std::string>{"merhaba viewer"});
  EXPECT_EQ(at_client, std::vector<std::string>{"merhaba client"});
  EXPECT_EQ(client.send_counter->load(), 3u);
}

TEST(ChannelThroughStore, ConcurrentSendersWhosePostsArriveLateAreEachReceivedOnce) {
  auto viewer_key = generate_ephemeral_key();
  EnvelopeStore store(viewer_key.public_hex());
  const std::string base = store.base();
  ChannelState client = new_client_channel(kSession, RelayLink{});
  ChannelState viewer = new_viewer_channel(kSession, std::move(viewer_key), RelayLink{});
  // Both keys are derived directly, without a handshake. Each end combines its own private half
  // with the other's public half and the same session bytes, which gives both the same key.
  client.key =
      derive_session_key(client.ephemeral, viewer.ephemeral.public_hex(), text_bytes(kSession))
          .value();
  viewer.key =
      derive_session_key(viewer.ephemeral, client.ephemeral.public_hex(), text_bytes(kSession))
          .value();
  auto client_link = open_channel_link(client, client.relay);
  auto viewer_link = open_channel_link(viewer, viewer.relay);

  // Every fifth number reaches the store only after higher ones were fetched.
  store.hold_back([](std::uint64_t seq) { return seq % 5 == 0; });
  constexpr int kThreads = 4;
  constexpr int kEach = 60;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    // An ASSERT inside this lambda returns from the lambda alone, so a failed send ends one sender
    // while the others and the test go on.
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string text = std::to_string(t) + ":" + std::to_string(i);
        // One sender goes through the channel state, the others through the stream link.
        if (t == 0)
          ASSERT_TRUE(send_channel_message(base, client, "client", text_bytes(text)));
        else
          ASSERT_TRUE(send_outbound(*client_link, base, "client", text_bytes(text)));
      }
    });
  }
  for (auto& s : senders) s.join();
  // 240 sends with consecutive numbers contain 48 multiples of 5. The count also shows that the
  // state and the link draw on one sequence: a number given out twice would overwrite its entry or
  // shift the total.
  ASSERT_EQ(store.held_count(), static_cast<std::size_t>(kThreads * kEach / 5));

  // Multisets keep repeated texts, so a message delivered twice makes the final comparison fail.
  std::multiset<std::string> by_poll, by_drain;
  // The drain's memory of the numbers it has seen. It has to live across all the receive_both()
  // calls, or the later ones would take old envelopes as new.
  ReplayWindow stream_window;
  auto receive_both = [&] {
    for (auto& m : poll_channel_messages(base, viewer, "client")) by_poll.insert(text_of(m));
    for (auto& m : drain_inbound(*viewer_link, base, "client", stream_window))
      by_drain.insert(text_of(m.plaintext));
  };
  receive_both();
  // 240 * 4 / 5 = 192: the gaps left by held numbers must not stop the reader from taking the
  // higher ones.
  EXPECT_EQ(by_poll.size(), static_cast<std::size_t>(kThreads * kEach * 4 / 5));
  store.release_held();
  receive_both();
  // The extra pass runs when nothing new is stored, so a reader that goes back for late numbers
  // must not report the earlier ones again.
  receive_both();

  std::multiset<std::string> expected;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) expected.insert(std::to_string(t) + ":" + std::to_string(i));
  EXPECT_EQ(by_poll, expected);
  EXPECT_EQ(by_drain, expected);
}

}  // namespace
}  // namespace ty::desktop
