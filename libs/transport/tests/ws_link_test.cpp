/*
 * Exercises the WebSocket relay link end to end against a relay stub, over real connections. A
 * typical test starts a stub, joins a client and a viewer to the same session, sends with
 * ws_link_send and checks what the other end receives or which error comes back. The certificate
 * authority, server credentials and TLS settings are made once and shared by the whole suite,
 * while stubs and links belong to a single test. Time limits are often set far apart, so that the
 * outcome shows which limit ended a wait.
 */
#include "ty/transport/ws_link.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "relay_test_support.hpp"
#include "ty/protocol/relay_frames.hpp"
#include "ty/testing/tls_test_ca.hpp"
#include "ws_relay_stub.hpp"

namespace ty::transport {
namespace {

using namespace std::chrono_literals;
using testing::bytes_of;
using testing::receive;
using testing::WsRelayStub;

constexpr std::string_view kSession = "7d3c1f5e-2b4a-4e8d-9c61-a0b2c3d4e5f6";

class WsLinkTest : public ::testing::Test {
 protected:
  // Runs once, before the suite's first test. The order matters: the server certificate is issued
  // by the authority, and the client settings are built from that authority's file path and PEM
  // text, so ca_ must exist first. Teardown deletes in the reverse order.
  static void SetUpTestSuite() {
    ca_ = new ty::testing::TestCertificateAuthority();
    credentials_ = new ty::testing::TlsCredentials(ca_->issue_server_certificate());
    // The shared_ptr itself is on the heap, so deleting it in teardown drops the suite's reference
    // there instead of during static destruction.
    tls_ = new std::shared_ptr<const networking::TlsConfig>(std::make_shared<networking::TlsConfig>(
        networking::LocalCaFile{ca_->certificate_path(), ca_->certificate_pem(), false}));
  }
  static void TearDownTestSuite() {
    delete tls_;
    delete credentials_;
    delete ca_;
  }

  static std::expected<std::unique_ptr<WsLink>, RelayError> join(const WsRelayStub& relay,
                                                                 ty::protocol::Role role,
                                                                 WsLinkTimings timings = {}) {
    return connect_ws_relay(relay.url(), kSession, role, "ticket", *tls_, timings);
  }

  struct Pair {
    std::unique_ptr<WsLink> client;
    std::unique_ptr<WsLink> viewer;
  };
  // The timings apply to the client only; the viewer joins with the defaults. If either join
  // fails, both pointers come back null and a link that did join is dropped here, so callers must
  // assert both before dereferencing them.
  static Pair join_pair(const WsRelayStub& relay, WsLinkTimings client_timings = {}) {
    auto client = join(relay, ty::protocol::Role::Client, client_timings);
    auto viewer = join(relay, ty::protocol::Role::Viewer);
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a result that holds a link. EXPECT is needed because ASSERT returns void, which does not
    // compile in a function returning Pair.
    EXPECT_TRUE(client) << client.error().text();
    EXPECT_TRUE(viewer) << viewer.error().text();
    if (!client || !viewer) return {};
    return {std::move(*client), std::move(*viewer)};
  }

  static const ty::testing::TlsCredentials* credentials() { return credentials_; }

  static inline ty::testing::TestCertificateAuthority* ca_ = nullptr;
  static inline ty::testing::TlsCredentials* credentials_ = nullptr;
  static inline std::shared_ptr<const networking::TlsConfig>* tls_ = nullptr;
};

TEST_F(WsLinkTest, CarriesFramesBothWaysOverTls) {
  WsRelayStub relay(credentials());
  auto [client, viewer] = join_pair(relay);
  ASSERT_TRUE(client && viewer);
  EXPECT_TRUE(testing::wait_until([] { return testing::thread_named("ty-relay-ws"); }));

  // Numbering starts at 2 so that a sequence number differs from its position: the item at index 0
  // must carry 2, and index 4 must carry 6. This shows that the caller's numbers arrive unchanged
  // and in order.
  for (std::uint64_t seq = 2; seq < 7; ++seq)
    ASSERT_TRUE(transport_send(*client, seq, bytes_of("c" + std::to_string(seq))));
  // 400000 bytes is the largest payload accepted; the next test shows 400001 being refused.
  ASSERT_TRUE(ws_link_send(*viewer, 40, std::vector<std::uint8_t>(400000, 3)));

  auto at_viewer = receive(*viewer, 5);
  ASSERT_EQ(at_viewer.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(at_viewer[i].from, ty::protocol::Role::Client);
    EXPECT_EQ(at_viewer[i].seq, i + 2);
    EXPECT_EQ(at_viewer[i].payload, bytes_of("c" + std::to_string(i + 2)));
  }
  auto at_client = receive(*client, 1);
  ASSERT_EQ(at_client.size(), 1u);
  EXPECT_EQ(at_client[0].from, ty::protocol::Role::Viewer);
  EXPECT_EQ(at_client[0].payload.size(), 400000u);
}

TEST_F(WsLinkTest, OversizedPayloadIsRefusedAndTheLinkStaysUsable) {
  WsRelayStub relay(credentials());
  auto [client, viewer] = join_pair(relay);
  ASSERT_TRUE(client && viewer);
  // One byte over the limit. The refusal is a Protocol error returned to the caller, not an end of
  // the connection, which the send that follows proves.
  auto refused = ws_link_send(*client, 1, std::vector<std::uint8_t>(400001));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, RelayError::Kind::Protocol);
  EXPECT_EQ(refused.error().frame, ty::protocol::FrameError::TooBig);
  ASSERT_TRUE(ws_link_send(*client, 2, bytes_of("next")));
  EXPECT_EQ(receive(*viewer, 1).size(), 1u);
}

TEST_F(WsLinkTest, SetUpFailuresAreJoinRejectedWithTheReasonLogged) {
  // The acknowledgement limit (300 ms) runs out well before the caller's wait (5000 ms), so the
  // set-up itself fails and logs its reason. With the two limits the other way round the caller
  // leaves first and no such event is logged.
  const WsLinkTimings quick{.connect = 2000ms, .acknowledge = 300ms, .setup_wait = 5000ms};
  struct Case {
    std::string name;
    WsRelayStub::Options options;
    std::string reason;
  };
  // The three cases return the same error kind, so only the logged reason tells them apart:
  // nothing received, a refusing acknowledgement, or a data frame where the acknowledgement was
  // due.
  const std::vector<Case> cases = {
      {"silent", {WsRelayStub::Answer::Silent}, "katılım reddedildi: None"},
      {"full",
       {WsRelayStub::Answer::Refuse, ty::protocol::AckStatus::Full},
       "katılım reddedildi: Some(Ack(Full))"},
      {"data first",
       {WsRelayStub::Answer::DataFirst},
       "katılım reddedildi: Some(Data { from: Viewer, seq: 1, payload: [9] })"},
  };
  for (const auto& c : cases) {
    testing::LogCapture logs;
    WsRelayStub relay(credentials(), c.options);
    auto link = join(relay, ty::protocol::Role::Client, quick);
    ASSERT_FALSE(link) << c.name;
    EXPECT_EQ(link.error().kind, RelayError::Kind::JoinRejected) << c.name;
    const std::string log = logs.network_log();
    EXPECT_NE(log.find("ws relay bağlantısı kurulamadı"), std::string::npos) << c.name;
    EXPECT_NE(log.find(c.reason), std::string::npos) << c.name << "\n" << log;
  }
}

TEST_F(WsLinkTest, TextAndPingBeforeTheAcknowledgementAreSkipped) {
  WsRelayStub relay(credentials(), {WsRelayStub::Answer::TextAndPingFirst});
  auto link = join(relay, ty::protocol::Role::Viewer);
  EXPECT_TRUE(link) << link.error().text();
}

TEST_F(WsLinkTest, CallerGivesUpAfterTheSetUpWaitWithoutAnEvent) {
  testing::LogCapture logs;
  WsRelayStub relay(credentials(), {WsRelayStub::Answer::Silent});
  // The caller's 200 ms wait ends long before the 5000 ms acknowledgement limit. The error kind is
  // the same as for a refused join, but the failure event must be absent from the log.
  auto link = join(relay, ty::protocol::Role::Client, {.acknowledge = 5000ms, .setup_wait = 200ms});
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().kind, RelayError::Kind::JoinRejected);
  EXPECT_EQ(logs.network_log().find("ws relay bağlantısı kurulamadı"), std::string::npos);
}

TEST_F(WsLinkTest, ALinkJoinsItsThreadWhenDroppedAndAGivenUpSetUpLeavesNone) {
  WsRelayStub relay(credentials());
  {
    auto [client, viewer] = join_pair(relay);
    ASSERT_TRUE(client && viewer);
    EXPECT_TRUE(testing::thread_named("ty-relay-ws"));
  }
  // The system may list an exited thread for a moment after its join.
  EXPECT_TRUE(testing::wait_until([] { return !testing::thread_named("ty-relay-ws"); }, 100ms));

  // The caller stops waiting long before the acknowledgement's limit: the
  // set-up is cut short and its thread joined before the call returns.
  WsRelayStub silent(credentials(), {WsRelayStub::Answer::Silent});
  const auto start = std::chrono::steady_clock::now();
  auto link =
      join(silent, ty::protocol::Role::Client, {.acknowledge = 10000ms, .setup_wait = 200ms});
  ASSERT_FALSE(link);
  // The bound lies between the two limits: giving up at 200 ms passes easily, while sitting out
  // the 10000 ms acknowledgement limit would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3000ms);
  EXPECT_TRUE(testing::wait_until([] { return !testing::thread_named("ty-relay-ws"); }, 100ms));
}

TEST_F(WsLinkTest, ReceiveForWaitsUntilAFrameArrives) {
  WsRelayStub relay(credentials());
  auto [client, viewer] = join_pair(relay);
  ASSERT_TRUE(client && viewer);
  const auto start = std::chrono::steady_clock::now();
  // A wait that runs out is not an error: the outer result succeeds and the inner optional is
  // empty.
  auto nothing = viewer->recv_for(100ms);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

  // Declared after the links, so this thread is joined before they are destroyed and its
  // references stay valid even if an assertion leaves the test early.
  std::jthread later([&] {
    std::this_thread::sleep_for(50ms);
    (void)ws_link_send(*client, 4, bytes_of("late"));
  });
  auto item = viewer->recv_for(10000ms);
  ASSERT_TRUE(item && item->has_value());
  EXPECT_EQ((*item)->seq, 4u);
  // Measured from before the first wait, so about 150 ms is expected. Staying below 5000 ms shows
  // that the frame's arrival ended the second wait, not its 10000 ms limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5000ms);
}

TEST_F(WsLinkTest, RefusesBeforeStartingWhatCannotWork) {
  WsRelayStub relay(credentials());
  // A 65-character session id gives a Protocol error with the frame reason Invalid, unlike the
  // certificate failure below, which is reported as JoinRejected.
  auto long_id =
      connect_ws_relay(relay.url(), std::string(65, 's'), ty::protocol::Role::Client, "t", *tls_);
  ASSERT_FALSE(long_id);
  EXPECT_EQ(long_id.error().kind, RelayError::Kind::Protocol);
  EXPECT_EQ(long_id.error().frame, ty::protocol::FrameError::Invalid);

  // Without the test CA the relay's certificate is not trusted.
  testing::LogCapture logs;
  auto untrusted = connect_ws_relay(relay.url(), kSession, ty::protocol::Role::Client, "t",
                                    std::make_shared<networking::TlsConfig>());
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, RelayError::Kind::JoinRejected);

  // Plain ws:// goes only to this machine: the join carries the ticket.
  auto remote_plain = connect_ws_relay("ws://192.0.2.10:1/v1/relay", kSession,
                                       ty::protocol::Role::Client, "t", *tls_);
  ASSERT_FALSE(remote_plain);
  EXPECT_NE(logs.network_log().find("şifresiz ws://"), std::string::npos);
}

TEST_F(WsLinkTest, PlainWebSocketToLoopbackWorks) {
  WsRelayStub relay(nullptr);
  auto client =
      connect_ws_relay(relay.url("127.0.0.1"), kSession, ty::protocol::Role::Client, "t", *tls_);
  auto viewer =
      connect_ws_relay(relay.url("127.0.0.1"), kSession, ty::protocol::Role::Viewer, "t", *tls_);
  ASSERT_TRUE(client && viewer);
  ASSERT_TRUE(ws_link_send(**viewer, 5, bytes_of("plain")));
  EXPECT_EQ(receive(**client, 1).size(), 1u);
}

TEST_F(WsLinkTest, RelayKilledMidwayDeliversQueuedItemsThenReportsConnectionAborted) {
  WsRelayStub relay(credentials());
  auto [client, viewer] = join_pair(relay);
  ASSERT_TRUE(client && viewer);
  for (std::uint64_t seq = 0; seq < 3; ++seq)
    ASSERT_TRUE(ws_link_send(*client, seq, bytes_of("m")));
  // Once the relay has written the three frames they sit at the viewer's end
  // of the loopback connection; then the relay dies.
  ASSERT_TRUE(testing::wait_until([&] { return relay.forwarded() == 3; }));
  relay.kill_connections();

  // Frames already delivered come out before the error does, so a reader must keep taking items
  // until it sees the error. Sending on the ended link then fails with the same connection-aborted
  // condition.
  auto drained = testing::drain_until_closed(*viewer);
  EXPECT_EQ(drained.items.size(), 3u);
  ASSERT_TRUE(drained.error);
  const auto& error = std::get<RelayError>(drained.error->error);
  EXPECT_EQ(error.kind, RelayError::Kind::Io);
  EXPECT_TRUE(error.io.connection_aborted());
  auto send = ws_link_send(*viewer, 10, bytes_of("late"));
  ASSERT_FALSE(send);
  EXPECT_TRUE(send.error().io.connection_aborted());
}

TEST_F(WsLinkTest, OversizedIncomingMessageEndsTheLink) {
  WsRelayStub relay(credentials());
  auto link = join(relay, ty::protocol::Role::Client);
  ASSERT_TRUE(link);
  // The message is 65 bytes longer than the largest payload a link sends. Receiving it ends the
  // whole link, whereas an oversized send is merely refused.
  relay.send_to_all(std::vector<std::uint8_t>(400065, 1));
  auto drained = testing::drain_until_closed(**link);
  ASSERT_TRUE(drained.error);
  EXPECT_TRUE(std::get<RelayError>(drained.error->error).io.connection_aborted());
}

TEST_F(WsLinkTest, DroppingTheLinkSendsACloseMessage) {
  WsRelayStub relay(credentials());
  auto link = join(relay, ty::protocol::Role::Client);
  ASSERT_TRUE(link);
  // The arrow reaches through the expected to the unique_ptr, so this destroys the link while the
  // expected still holds a value, now a null pointer.
  link->reset();
  EXPECT_TRUE(testing::wait_until([&] { return relay.closes_received() == 1; }));
}

TEST_F(WsLinkTest, PingsGoOutEveryPeriodEvenWhileTheIncomingQueueIsFull) {
  WsRelayStub relay(credentials());
  const WsLinkTimings timings{.ping_period = 50ms};
  auto [client, viewer] = join_pair(relay, timings);
  ASSERT_TRUE(client && viewer);
  // 80 frames to a client that takes none: its queue of 64 fills up.
  for (std::uint64_t seq = 0; seq < 80; ++seq)
    ASSERT_TRUE(ws_link_send(*viewer, seq, bytes_of("x")));
  // Counted after the burst was sent, so the three further pings cannot be ones the relay had
  // already seen.
  const auto pings = relay.pings_received();
  EXPECT_TRUE(testing::wait_until([&] { return relay.pings_received() >= pings + 3; }));
  // And its own frames still go out.
  ASSERT_TRUE(ws_link_send(*client, 1, bytes_of("still sending")));
  EXPECT_EQ(receive(*viewer, 1).size(), 1u);
  // The queue holds 64, so 16 of the 80 frames had to wait elsewhere; receiving all 80 shows that
  // a full queue delays frames and does not drop them.
  EXPECT_EQ(receive(*client, 80).size(), 80u);
}

TEST_F(WsLinkTest, EndsThatSendMoreThanTheyTakeNeverDeadlock) {
  // Each end's only thread sends a burst larger than the incoming queue before
  // it takes anything, as a stream thread that sends frames and then drains
  // its messages does. Neither send may block for good.
  WsRelayStub relay(credentials());
  auto [client, viewer] = join_pair(relay);
  ASSERT_TRUE(client && viewer);
  constexpr std::uint64_t kFrames = 600;
  // Each burst of 150 exceeds the 64-frame incoming queue, and 600 frames make four bursts, with
  // drains after sequence numbers 149, 299, 449 and 599.
  constexpr std::uint64_t kBurst = 150;
  auto run_end = [&](WsLink& link) {
    std::vector<ty::protocol::ReceivedData> received;
    for (std::uint64_t seq = 0; seq < kFrames; ++seq) {
      auto sent = ws_link_send(link, seq, std::vector<std::uint8_t>(2000, 7));
      if (!sent) return std::make_pair(false, received);
      if (seq % kBurst == kBurst - 1) {
        // Takes only what has already arrived. The loop ends on an error or on an empty optional,
        // so it does not wait for the other end.
        while (auto item = ws_link_try_recv(link)) {
          if (!*item) break;
          received.push_back(std::move(**item));
        }
      }
    }
    auto rest = receive(link, kFrames - received.size());
    for (auto& item : rest) received.push_back(std::move(item));
    return std::make_pair(true, received);
  };
  // Both ends must run at once, since each fills the other's queue; the viewer gets its own thread
  // and the client uses this one.
  auto viewer_side = std::async(std::launch::async, [&] { return run_end(*viewer); });
  auto [client_ok, at_client] = run_end(*client);
  auto [viewer_ok, at_viewer] = viewer_side.get();
  EXPECT_TRUE(client_ok);
  EXPECT_TRUE(viewer_ok);
  ASSERT_EQ(at_client.size(), kFrames);
  ASSERT_EQ(at_viewer.size(), kFrames);
  for (std::uint64_t i = 0; i < kFrames; ++i) EXPECT_EQ(at_client[i].seq, i);
}

TEST_F(WsLinkTest, SendGivesUpWhenTheOutgoingQueueStaysFull) {
  WsRelayStub relay(credentials());
  auto link = join(relay, ty::protocol::Role::Client, {.send_wait = 300ms});
  ASSERT_TRUE(link);
  relay.pause_reading(true);
  // The relay reads nothing: the socket buffers fill, then the two slots.
  std::optional<RelayError> error;
  // The cap stops the test after 2000 sends (800 MB) if no send ever fails. Normally a send waits
  // its 300 ms for a free slot and then returns timed_out.
  for (int i = 0; i < 2000 && !error; ++i) {
    auto sent = ws_link_send(**link, i, std::vector<std::uint8_t>(400000));
    if (!sent) error = sent.error();
  }
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, RelayError::Kind::Io);
  EXPECT_EQ(error->io.code, std::errc::timed_out);
  // Nothing is lost for good: once the relay reads again, sending works.
  relay.pause_reading(false);
  EXPECT_TRUE(ws_link_send(**link, 5000, bytes_of("again")));
}

}  // namespace
}  // namespace ty::transport
