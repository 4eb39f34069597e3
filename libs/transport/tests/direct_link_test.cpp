/*
 * Covers the steps to a direct link between two ends: the candidate bundle an end offers, the
 * hello that checks the session on a new connection, and the rendezvous in which the ends dial and
 * listen until they share one connection. prepare_local_offer yields a listener and a bundle; the
 * bundle's candidates go to the other end, while the listener is handed to the owner's own
 * p2p_rendezvous. Where two live ends are needed, one runs through std::async, because each side
 * blocks until the other answers.
 */
#include "ty/transport/rendezvous.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <future>
#include <thread>

#include "relay_test_support.hpp"
#include "ty/transport/candidates.hpp"
#include "ty/transport/carrier.hpp"

namespace ty::transport {
namespace {

using namespace std::chrono_literals;
using testing::bytes_of;
using testing::receive;

// 36 characters, so a valid hello for this session is 42 bytes: 4 of magic, 1 of role, 1 of length
// and the id.
constexpr std::string_view kSession = "5f0c2a64-8d1e-4c3b-9a77-0e2d6b1f4c88";

// Candidates ---------------------------------------------------------------

TEST(Candidates, OwnOfferHoldsOneCandidateOnTheListenersPort) {
  // Role 2 has to come out as the text "viewer" in the bundle.
  auto offer = prepare_local_offer(kSession, 2);
  ASSERT_TRUE(offer) << offer.error().text();
  EXPECT_EQ(offer->bundle.session_id, kSession);
  EXPECT_EQ(offer->bundle.role, "viewer");
  ASSERT_EQ(offer->bundle.candidates.size(), 1u);
  // Ask the socket itself for its bound port. sin_port is in network byte order, so it needs ntohs
  // before it can be compared with the candidate's port.
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ASSERT_EQ(::getsockname(offer->listener.fd(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
  EXPECT_EQ(offer->bundle.candidates[0].port, ntohs(bound.sin_port));
  EXPECT_EQ(offer->bundle.candidates[0].kind, CandidateKind::Host);
  // A loopback address is never probed into the offer; it is only the fallback.
  const std::string& host = offer->bundle.candidates[0].host;
  EXPECT_TRUE(host == "127.0.0.1" || !host.starts_with("127.")) << host;
}

TEST(Candidates, EncodesCompactJsonInTableOrder) {
  // The session id holds a non-ASCII letter on purpose: it must go out as plain UTF-8 bytes, not
  // as a JSON escape.
  const CandidateBundle bundle{"sess-ş", "client", {{"192.168.1.20", 50123, CandidateKind::Host}}};
  auto message = encode_candidate_bundle(bundle);
  ASSERT_TRUE(message) << describe(message.error());
  EXPECT_EQ(std::string(message->begin(), message->end()),
            "TYC1{\"sessionId\":\"sess-ş\",\"role\":\"client\",\"candidates\":"
            "[{\"host\":\"192.168.1.20\",\"port\":50123,\"kind\":\"host\"}]}");
  // Reading the message back must give an equal bundle, so encoder and parser agree on the tag,
  // the keys and the spelling of the kind.
  auto parsed = parse_candidate_bundle(*message);
  ASSERT_TRUE(parsed) << describe(parsed.error());
  EXPECT_EQ(*parsed, bundle);
}

TEST(Candidates, ParseFollowsTheReadingRules) {
  // A valid body without its tag, so that cases can vary only what stands before or after it.
  const std::string good =
      R"({"sessionId":"s","role":"viewer","candidates":[{"host":"10.0.0.1","port":1,"kind":"host"}]})";
  struct Case {
    std::string name;
    std::string message;
    bool accepted;
  };
  // The reader is lenient about form: unknown keys are skipped, records may be arrays in field
  // order, and a kind may be a map with a null value. It is strict about content: a missing or
  // repeated key, an unaccepted kind or a port above 65535 refuses the whole message. After the
  // body a line feed is allowed, but an "x" is not.
  const std::vector<Case> cases = {
      {"tag only", "TYC1", false},
      {"other tag", "TYP1" + good, false},
      {"trailing line feed", "TYC1" + good + "\n", true},
      {"extra key",
       "TYC1" + std::string(R"({"x":[1],"sessionId":"s","role":"viewer","candidates":[]})"), true},
      {"kind relay",
       "TYC1" +
           std::string(
               R"({"sessionId":"s","role":"viewer","candidates":[{"host":"h","port":1,"kind":"relay"}]})"),
       false},
      {"kind as unit map",
       "TYC1" +
           std::string(
               R"({"sessionId":"s","role":"viewer","candidates":[{"host":"h","port":1,"kind":{"serverReflexive":null}}]})"),
       true},
      {"records as arrays", "TYC1" + std::string(R"(["s","viewer",[["10.0.0.1",65535,"host"]]])"),
       true},
      {"missing candidates", "TYC1" + std::string(R"({"sessionId":"s","role":"viewer"})"), false},
      {"duplicate key",
       "TYC1" + std::string(R"({"sessionId":"s","sessionId":"t","role":"viewer","candidates":[]})"),
       false},
      {"port out of range",
       "TYC1" +
           std::string(
               R"({"sessionId":"s","role":"viewer","candidates":[{"host":"h","port":65536,"kind":"host"}]})"),
       false},
      {"trailing garbage", "TYC1" + good + "x", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_candidate_bundle(bytes_of(c.message));
    // describe is called only when parsing failed, since error() may not be read from an expected
    // that holds a value.
    EXPECT_EQ(parsed.has_value(), c.accepted)
        << c.name << ": " << (parsed ? "" : describe(parsed.error()));
  }
  // Two kinds of failure are kept apart. A message that is just the tag is NotBundle; once a body
  // follows the tag, a fault in it is Unreadable and carries the JSON error in reading.
  auto not_bundle = parse_candidate_bundle(bytes_of("TYC1"));
  ASSERT_FALSE(not_bundle);
  EXPECT_EQ(not_bundle.error().kind, BundleErrorKind::NotBundle);
  EXPECT_EQ(describe(not_bundle.error()), "aday listesi değil");
  auto unreadable = parse_candidate_bundle(bytes_of("TYC1{\"sessionId\":\"s\"}"));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, BundleErrorKind::Unreadable);
  EXPECT_EQ(unreadable.error().reading.kind, core::json::ErrorKind::MissingField);
  // The column counts from the start of the JSON, not of the message: the closing brace is
  // character 17 of the body, and the four tag bytes are left out.
  EXPECT_EQ(describe(unreadable.error()), "missing field `role` at line 1 column 17");
}

// Hello --------------------------------------------------------------------

std::vector<std::uint8_t> with_tail(std::vector<std::uint8_t> record) {
  record.push_back('x');
  return record;
}

std::vector<std::uint8_t> hello_record(std::string_view magic, std::uint8_t role,
                                       std::uint8_t length, std::string_view id) {
  // The record is magic, role, length, id. The length is a separate argument and is not taken from
  // the id, so a case can claim 10 bytes and carry only 3.
  std::vector<std::uint8_t> hello(magic.begin(), magic.end());
  hello.push_back(role);
  hello.push_back(length);
  hello.insert(hello.end(), id.begin(), id.end());
  return hello;
}

TEST(Hello, ChecksThePeersHello) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> record;
    // Empty means that the hello must be accepted.
    std::optional<PathError::Kind> error;
    // Compared only when the expected kind is Protocol; a session mismatch has no frame error to
    // check here.
    ty::protocol::FrameError frame = ty::protocol::FrameError::Invalid;
  };
  const std::string id(kSession);
  // Structure is judged before the session. Five bytes is one short of the six that precede the
  // id, so it is Invalid; a claimed length beyond the data is Truncated. A complete record with
  // the wrong id, even one that is not UTF-8, is a SessionMismatch. The role value and surplus
  // bytes after the id do not cause a refusal.
  const std::vector<Case> cases = {
      {"five bytes", bytes_of(std::string_view("RPH1\x01")), PathError::Kind::Protocol,
       ty::protocol::FrameError::Invalid},
      {"other magic", hello_record("RRJ1", 1, 1, "s"), PathError::Kind::Protocol,
       ty::protocol::FrameError::Invalid},
      {"length 10, 3 bytes", hello_record("RPH1", 1, 10, "abc"), PathError::Kind::Protocol,
       ty::protocol::FrameError::Truncated},
      {"other session", hello_record("RPH1", 1, 3, "abc"), PathError::Kind::SessionMismatch},
      {"not UTF-8", hello_record("RPH1", 1, 2, "\xff\xfe"), PathError::Kind::SessionMismatch},
      {"role 0 is not looked at", hello_record("RPH1", 0, static_cast<std::uint8_t>(id.size()), id),
       std::nullopt},
      {"bytes after the id",
       with_tail(hello_record("RPH1", 2, static_cast<std::uint8_t>(id.size()), id)), std::nullopt},
  };
  for (const auto& c : cases) {
    auto checked = check_hello(c.record, kSession);
    EXPECT_EQ(checked.has_value(), !c.error.has_value()) << c.name;
    if (!checked && c.error) {
      EXPECT_EQ(checked.error().kind, *c.error) << c.name;
      if (*c.error == PathError::Kind::Protocol) {
        EXPECT_EQ(checked.error().frame, c.frame) << c.name;
      }
    }
  }
}

TEST(Hello, ExchangeOverOneConnectionMakesALinkEachSide) {
  auto [near, far] = testing::tcp_pair();
  // Both sides wait for the other's hello, so they cannot run one after the other on a single
  // thread. The lambda is mutable because it moves the captured socket out again.
  auto peer = std::async(std::launch::async, [far = std::move(far)]() mutable {
    return p2p_hello(std::move(far), 2, kSession);
  });
  auto mine = p2p_hello(std::move(near), 1, kSession);
  auto theirs = peer.get();
  ASSERT_TRUE(mine) << mine.error().text();
  ASSERT_TRUE(theirs) << theirs.error().text();
  ASSERT_TRUE((*mine)->send(3, bytes_of("hi")));
  auto got = receive(**theirs, 1);
  ASSERT_EQ(got.size(), 1u);
  // The sender said hello with role 1, which the receiving side reports as Client.
  EXPECT_EQ(got[0].from, ty::protocol::Role::Client);
}

TEST(Hello, OwnSessionIdOutOfBoundsSendsNothing) {
  auto [near, far] = testing::tcp_pair();
  // The far end says nothing and the id is 65 characters long, so the refusal has to come from
  // checking our own id, before any exchange.
  auto result = p2p_hello(std::move(near), 1, std::string(65, 'a'));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, PathError::Kind::SessionMismatch);
  // recv gives 1 if even one byte was sent and 0 only at the end of the stream. It would block if
  // p2p_hello had kept the near socket open.
  std::uint8_t byte = 0;
  EXPECT_EQ(::recv(far.fd(), &byte, 1, 0), 0);  // closed without a hello
}

TEST(Hello, SilentPeerCostsTheHelloReadTimeOut) {
  // far stays open and silent for the whole test. If it were closed, the read would see the end of
  // the stream at once instead of running into its time limit.
  auto [near, far] = testing::tcp_pair();
  const auto start = std::chrono::steady_clock::now();
  auto result = p2p_hello(std::move(near), 1, kSession);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, PathError::Kind::Io);
  EXPECT_EQ(result.error().io.code, std::errc::timed_out);
  // The lower bound sits 100 ms under the 2 s hello wait to leave room for timer differences.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
}

// Rendezvous ---------------------------------------------------------------

struct End {
  // Holds the listener that the other end dials, so an End must live until every rendezvous using
  // it has returned.
  LocalOffer offer;
  std::uint8_t role;
};

End make_end(std::uint8_t role) {
  auto offer = prepare_local_offer(kSession, role);
  EXPECT_TRUE(offer);
  // Loopback keeps the test on this machine whatever the interfaces are.
  for (auto& candidate : offer->bundle.candidates) candidate.host = "127.0.0.1";
  return {std::move(*offer), role};
}

using LinkResult = std::expected<std::unique_ptr<TcpLink>, PathError>;

// Runs both ends' rendezvous at the same moment, each with the other's candidates.
std::pair<LinkResult, LinkResult> meet(End& client, End& viewer,
                                       std::chrono::milliseconds limit = kDirectAttemptLimit) {
  // Neither thread enters the rendezvous until both have arrived here, which makes it likely that
  // the two connection attempts cross.
  std::barrier start(2);
  auto viewer_side = std::async(std::launch::async, [&] {
    start.arrive_and_wait();
    return p2p_rendezvous(viewer.offer.listener, client.offer.bundle.candidates, viewer.role,
                          kSession, limit);
  });
  start.arrive_and_wait();
  auto client_result = p2p_rendezvous(client.offer.listener, viewer.offer.bundle.candidates,
                                      client.role, kSession, limit);
  // get() waits for the viewer's thread, which uses the barrier, the ends and the limit by
  // reference; none of them may go away before it is done.
  return {std::move(client_result), viewer_side.get()};
}

void expect_linked(TcpLink& a, TcpLink& b) {
  // Both ends send before either receives, and the payloads differ. If the ends had settled on
  // different connections, the messages would not arrive at the opposite side.
  ASSERT_TRUE(a.send(10, bytes_of("ping")));
  ASSERT_TRUE(b.send(11, bytes_of("pong")));
  auto at_b = receive(b, 1);
  auto at_a = receive(a, 1);
  ASSERT_EQ(at_b.size(), 1u);
  ASSERT_EQ(at_a.size(), 1u);
  EXPECT_EQ(at_b[0].payload, bytes_of("ping"));
  EXPECT_EQ(at_a[0].payload, bytes_of("pong"));
}

TEST(Rendezvous, BothEndsConnectingAtTheSameMomentMeetOnOneConnection) {
  // Each end connects to the other while the other connects to it; every
  // round must end quickly with both ends on the same connection.
  for (int round = 0; round < 20; ++round) {
    // New ends in each round bring new listeners, so a connection left waiting in one round cannot
    // be picked up in the next.
    End client = make_end(1);
    End viewer = make_end(2);
    const auto start = std::chrono::steady_clock::now();
    auto [client_link, viewer_link] = meet(client, viewer);
    ASSERT_TRUE(client_link) << client_link.error().text();
    ASSERT_TRUE(viewer_link) << viewer_link.error().text();
    // A stalled hello would hold each end for its full 2 s wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1900ms) << "round " << round;
    EXPECT_EQ((*client_link)->kind(), TransportKind::Direct);
    expect_linked(**client_link, **viewer_link);
  }
}

TEST(Rendezvous, OneEndWithoutCandidatesIsReachedThroughItsListener) {
  End client = make_end(1);
  End viewer = make_end(2);
  // The client never learned the viewer's candidates; the viewer knows the client's.
  std::barrier start(2);
  // Written out instead of calling meet, which hands both ends the other's candidates.
  auto viewer_side = std::async(std::launch::async, [&] {
    start.arrive_and_wait();
    return p2p_rendezvous(viewer.offer.listener, client.offer.bundle.candidates, 2, kSession,
                          kDirectAttemptLimit);
  });
  start.arrive_and_wait();
  // With an empty list the client has nobody to dial. The link can only come from its listener
  // accepting the viewer's connection.
  auto client_link = p2p_rendezvous(client.offer.listener, {}, 1, kSession, kDirectAttemptLimit);
  auto viewer_link = viewer_side.get();
  ASSERT_TRUE(client_link) << client_link.error().text();
  ASSERT_TRUE(viewer_link) << viewer_link.error().text();
  expect_linked(**client_link, **viewer_link);
}

TEST(Rendezvous, NothingToReachFailsWithP2pFailedAtTheLimit) {
  // No peer exists and no candidates are given, so neither dialling nor accepting can succeed and
  // the call has to use up its 300 ms.
  End lone = make_end(1);
  const auto start = std::chrono::steady_clock::now();
  auto result = p2p_rendezvous(lone.offer.listener, {}, 1, kSession, 300ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "p2p başarısız");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST(Rendezvous, HostNameCandidateEndsTheAttemptAtOnce) {
  End client = make_end(1);
  End viewer = make_end(2);
  // The name comes first and a usable numeric address second. The attempt must fail on the name
  // without going on to the address behind it.
  std::vector<PeerCandidate> candidates{
      {"localhost", viewer.offer.bundle.candidates[0].port, CandidateKind::Host},
      viewer.offer.bundle.candidates[0]};
  const auto start = std::chrono::steady_clock::now();
  auto result = p2p_rendezvous(client.offer.listener, candidates, 1, kSession, kDirectAttemptLimit);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, PathError::Kind::P2pFailed);
  // The upper bound tells an immediate refusal from an attempt that keeps waiting for a peer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(Rendezvous, PeerOfAnotherSessionIsRefused) {
  End client = make_end(1);
  End viewer = make_end(2);
  // Only the client dials here; the viewer has no candidates and just accepts. No barrier is
  // needed, because both listeners exist before either side starts.
  auto viewer_side = std::async(std::launch::async, [&] {
    return p2p_rendezvous(viewer.offer.listener, {}, 2, "another-session", 600ms);
  });
  auto result =
      p2p_rendezvous(client.offer.listener, viewer.offer.bundle.candidates, 1, kSession, 600ms);
  auto other = viewer_side.get();
  ASSERT_FALSE(result);
  ASSERT_FALSE(other);
  // Only the accepting end is held to SessionMismatch. For the dialling end it is enough that no
  // link results.
  EXPECT_EQ(other.error().kind, PathError::Kind::SessionMismatch);
}

}  // namespace
}  // namespace ty::transport
