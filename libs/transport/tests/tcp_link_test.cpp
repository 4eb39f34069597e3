/*
 * Exercises TcpLink in two settings. One group of tests joins a client and a viewer through a
 * TcpRelayStub and covers order, refusals, time limits and a relay that dies. The other starts a
 * link on one end of a loopback socket pair, so that the test can write records straight to its
 * reader. The relay is created before the links in each joined test, so the links are destroyed
 * first. Connect and acknowledgement limits are checked from just below the set time up to four
 * seconds, which is less than the five-second default.
 */
#include "ty/transport/tcp_link.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "relay_test_support.hpp"
#include "tcp_relay_stub.hpp"
#include "ty/core/thread_name.hpp"
#include "ty/transport/carrier.hpp"
#include "ty/protocol/relay_frames.hpp"

namespace ty::transport {
namespace {

using testing::bytes_of;
using testing::receive;
using testing::TcpRelayStub;

// Both pointers are null when either connect failed, so a test checks them before use.
struct JoinedPair {
  std::unique_ptr<TcpLink> client;
  std::unique_ptr<TcpLink> viewer;
};

// The client connects first and the viewer only after the client's connect has returned, which
// fixes the order of the relay's joins(). A failure is reported with the error's text here, and
// the empty pair then stops the calling test at its own check.
JoinedPair join_both(TcpRelayStub& relay,
                     const std::string& session = "0123456789abcdef0123456789abcdef") {
  auto client = connect_tcp_relay(relay.address(), session, ty::protocol::Role::Client, "ticket-c");
  auto viewer = connect_tcp_relay(relay.address(), session, ty::protocol::Role::Viewer, "ticket-v");
  EXPECT_TRUE(client) << (client ? "" : client.error().text());
  EXPECT_TRUE(viewer) << (viewer ? "" : viewer.error().text());
  if (!client || !viewer) return {};
  return {std::move(*client), std::move(*viewer)};
}

TEST(TcpRelayLink, CarriesFramesBothWaysInOrder) {
  TcpRelayStub relay;
  auto [client, viewer] = join_both(relay);
  ASSERT_TRUE(client && viewer);
  EXPECT_EQ(client->kind(), TransportKind::TcpRelay);

  const auto joins = relay.joins();
  // The relay records a join before it answers, so both are listed once both connects have
  // returned, with no need to poll.
  ASSERT_EQ(joins.size(), 2u);
  EXPECT_EQ(joins[0], (ty::protocol::RelayJoin{ty::protocol::Role::Client,
                                               "0123456789abcdef0123456789abcdef", "ticket-c"}));

  for (std::uint64_t seq = 2; seq < 12; ++seq)
    ASSERT_TRUE(transport_send(*client, seq, bytes_of("to viewer " + std::to_string(seq))));
  // 400000 bytes is the largest payload the link takes; the oversize test below shows that one
  // byte more is refused. Sending it from the viewer also covers the other direction.
  ASSERT_TRUE(transport_send(*viewer, 99, std::vector<std::uint8_t>(400000, 5)));

  auto at_viewer = receive(*viewer, 10);
  ASSERT_EQ(at_viewer.size(), 10u);
  for (std::size_t i = 0; i < at_viewer.size(); ++i) {
    EXPECT_EQ(at_viewer[i].from, ty::protocol::Role::Client);
    // Sending began at 2, so index 0 holds seq 2 and index 9 holds seq 11. A lost or swapped frame
    // would break the match.
    EXPECT_EQ(at_viewer[i].seq, i + 2);
    EXPECT_EQ(at_viewer[i].payload, bytes_of("to viewer " + std::to_string(i + 2)));
  }
  auto at_client = receive(*client, 1);
  ASSERT_EQ(at_client.size(), 1u);
  EXPECT_EQ(at_client[0].from, ty::protocol::Role::Viewer);
  EXPECT_EQ(at_client[0].payload.size(), 400000u);
}

// Destroying the links has to end both reader threads, including one that is not in a socket read
// but waiting on a full queue. Shutting the socket down would not wake that one by itself.
TEST(TcpRelayLink, DroppedLinksLeaveNoReaderBehind) {
  TcpRelayStub relay;
  {
    auto [client, viewer] = join_both(relay);
    ASSERT_TRUE(client && viewer);
    ASSERT_TRUE(testing::wait_until([] { return testing::thread_named("ty-relay-reader"); }));
    // The viewer's reader ends up waiting for room in its full queue.
    for (std::uint64_t seq = 1; seq <= kLinkQueueCapacity + 8; ++seq)
      ASSERT_TRUE(transport_send(*client, seq, bytes_of("unread")));
  }
  // Joined by the links' destructors; the system may list an exited thread
  // for a moment longer.
  EXPECT_TRUE(testing::wait_until([] { return !testing::thread_named("ty-relay-reader"); },
                                  std::chrono::milliseconds(100)));
}

TEST(TcpRelayLink, ReceiveForWaitsUntilAFrameArrives) {
  TcpRelayStub relay;
  auto [client, viewer] = join_both(relay);
  ASSERT_TRUE(client && viewer);
  const auto start = std::chrono::steady_clock::now();
  // A wait that runs out is not an error: the result is a success that holds no frame, and the
  // link stays usable for the second wait.
  auto nothing = viewer->recv_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));

  // Declared after the links, so it is joined before they are destroyed even if an assertion
  // leaves the test early.
  std::jthread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)transport_send(*client, 4, bytes_of("late"));
  });
  auto item = viewer->recv_for(std::chrono::seconds(10));
  ASSERT_TRUE(item && item->has_value());
  EXPECT_EQ((*item)->seq, 4u);
  // Both waits together should take about 150 ms. The bound is half of the second wait's
  // ten-second limit, so a receive that slept through its whole limit despite the frame would fail
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(TcpRelayLink, ReaderThreadIsNamed) {
  // No reader of an earlier test may be left over, or the check after the join would prove
  // nothing. The name has 15 characters, the most Linux keeps for a thread, so it can be compared
  // whole.
  EXPECT_FALSE(testing::thread_named("ty-relay-reader"));
  TcpRelayStub relay;
  auto [client, viewer] = join_both(relay);
  ASSERT_TRUE(client && viewer);
  // The reader names itself once it runs, which may be just after the join.
  EXPECT_TRUE(testing::wait_until([] { return testing::thread_named("ty-relay-reader"); }));
}

// Tests that shorten one limit name only that field, so the others keep these values.
TEST(TcpRelayLink, TimingsDefaultToFiveSeconds) {
  const TcpLinkTimings timings;
  EXPECT_EQ(timings.write, std::chrono::seconds(5));
  EXPECT_EQ(timings.relay_connect, std::chrono::seconds(5));
  EXPECT_EQ(timings.relay_acknowledge, std::chrono::seconds(5));
}

TEST(TcpRelayLink, ConnectGivesUpAfterItsTimeLimit) {
  // A listener whose accept queue is full drops further connection requests,
  // so a connect to it waits as one to an unreachable host would (about two
  // minutes without a time-out of our own).
  std::uint16_t port = 0;
  Socket listener = testing::loopback_listener(&port);
  // A second listen on the same socket lowers its backlog to 0, so very few connections fill the
  // queue.
  ASSERT_EQ(::listen(listener.fd(), 0), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  // Connections that succeed are kept open here to go on taking up the queue, as nothing accepts
  // them. An attempt that times out after 300 ms means the queue is already full.
  std::vector<Socket> fillers;
  for (int i = 0; i < 3; ++i) {
    auto filler = connect_with_timeout(reinterpret_cast<sockaddr*>(&address), sizeof address,
                                       std::chrono::milliseconds(300));
    if (filler) fillers.push_back(std::move(*filler));
  }
  const auto started = std::chrono::steady_clock::now();
  auto link =
      connect_tcp_relay("127.0.0.1:" + std::to_string(port), "session", ty::protocol::Role::Client,
                        "t", {.relay_connect = std::chrono::milliseconds(400)});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().kind, RelayError::Kind::Io);
  EXPECT_EQ(link.error().io.code, std::errc::timed_out);
  // The lower bound leaves 10 ms for timer rounding. The upper bound is below the five-second
  // default, so passing it shows that the 400 ms limit was the one applied.
  EXPECT_GE(took, std::chrono::milliseconds(390));
  EXPECT_LT(took, std::chrono::seconds(4));
}

TEST(TcpRelayLink, OversizedPayloadIsAProtocolErrorAndTheLinkStaysUsable) {
  TcpRelayStub relay;
  auto [client, viewer] = join_both(relay);
  ASSERT_TRUE(client && viewer);
  auto refused = transport_send(*client, 1, std::vector<std::uint8_t>(400001));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_protocol());
  EXPECT_EQ(refused.error().text(), "protokol: çerçeve çok büyük");
  ASSERT_TRUE(transport_send(*client, 2, bytes_of("after")));
  auto items = receive(*viewer, 1);
  ASSERT_EQ(items.size(), 1u);
  // Seq 2 is the first frame to arrive, so the refused seq 1 was not delivered and did not upset
  // the frames after it.
  EXPECT_EQ(items[0].seq, 2u);
}

TEST(TcpRelayLink, RefusedJoinsFail) {
  for (auto status : {ty::protocol::AckStatus::Full, ty::protocol::AckStatus::BadTicket,
                      ty::protocol::AckStatus::Limit, ty::protocol::AckStatus::Busy}) {
    // The refusal status is fixed when the stub is built, so each status gets a relay of its own.
    TcpRelayStub relay(TcpRelayStub::Answer::Refuse, status);
    auto link = connect_tcp_relay(relay.address(), "session", ty::protocol::Role::Client, "t");
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().kind, RelayError::Kind::JoinRejected);
    EXPECT_EQ(link.error().text(), "katılım reddedildi");
  }
  // The first record after the join must be the acknowledgement. Here a data record comes first,
  // and the join counts as rejected although an Ok follows it.
  TcpRelayStub data_first(TcpRelayStub::Answer::DataFirst);
  auto link = connect_tcp_relay(data_first.address(), "session", ty::protocol::Role::Client, "t");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().kind, RelayError::Kind::JoinRejected);
}

TEST(TcpRelayLink, SilentRelayFailsWithIoAfterTheAcknowledgementWait) {
  // The silent relay keeps the connection open, so the wait can end only by its time limit and not
  // by an end of stream.
  TcpRelayStub relay(TcpRelayStub::Answer::Silent);
  const auto started = std::chrono::steady_clock::now();
  auto link = connect_tcp_relay(relay.address(), "session", ty::protocol::Role::Viewer, "t",
                                {.relay_acknowledge = std::chrono::milliseconds(300)});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::milliseconds(290));
  EXPECT_LT(took, std::chrono::seconds(4));
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().kind, RelayError::Kind::Io);
  EXPECT_EQ(link.error().io.code, std::errc::timed_out);
}

TEST(TcpRelayLink, JoinThatCannotBeEncodedAndUnreachableRelayFail) {
  TcpRelayStub relay;
  // A session id of 65 characters cannot be encoded. The error kind is Protocol, not Io, although
  // the relay is up and listening.
  auto bad_id =
      connect_tcp_relay(relay.address(), std::string(65, 's'), ty::protocol::Role::Client, "t");
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error().kind, RelayError::Kind::Protocol);
  EXPECT_EQ(bad_id.error().frame, ty::protocol::FrameError::Invalid);

  // The listener is closed at the end of its braces, which leaves a port number where nothing
  // listens, so the connect is refused.
  std::uint16_t port = 0;
  { auto closed = testing::loopback_listener(&port); }
  auto refused = connect_tcp_relay("127.0.0.1:" + std::to_string(port), "session",
                                   ty::protocol::Role::Client, "t");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, RelayError::Kind::Io);
}

TEST(TcpRelayLink, RelayKilledMidwayDeliversQueuedItemsThenReportsConnectionAborted) {
  TcpRelayStub relay;
  auto [client, viewer] = join_both(relay);
  ASSERT_TRUE(client && viewer);
  for (std::uint64_t seq = 0; seq < 3; ++seq)
    ASSERT_TRUE(transport_send(*client, seq, bytes_of("m")));
  // Once the relay has written the three frames they sit at the viewer's end
  // of the loopback connection; then the relay dies.
  ASSERT_TRUE(testing::wait_until([&] { return relay.forwarded() == 3; }));
  // Cut only after all three were forwarded: a frame still inside the relay would be lost, while
  // bytes already written are delivered ahead of the end of stream.
  relay.kill_connections();

  auto drained = testing::drain_until_closed(*viewer);
  EXPECT_EQ(drained.items.size(), 3u);
  ASSERT_TRUE(drained.error);
  ASSERT_TRUE(std::holds_alternative<RelayError>(drained.error->error));
  EXPECT_EQ(std::get<RelayError>(drained.error->error).kind, RelayError::Kind::Io);
  EXPECT_TRUE(std::get<RelayError>(drained.error->error).io.connection_aborted());

  // Sending on the cut link fails too (after at most a few writes).
  bool failed = false;
  // The first writes after the cut may succeed, since TCP accepts them into the send buffer before
  // the other side's reset arrives. The loop therefore tries up to 100 times.
  for (int i = 0; i < 100 && !failed; ++i)
    failed = !transport_send(*client, 50, std::vector<std::uint8_t>(1000));
  EXPECT_TRUE(failed);
}

// A direct link over a plain socket pair, to feed the reader by hand.
struct HandFedLink {
  std::unique_ptr<TcpLink> link;
  Socket peer;
};

// No join is exchanged: the link starts on a socket that is already connected, and the test plays
// the other end through peer.
HandFedLink hand_fed_link() {
  auto [near, far] = testing::tcp_pair();
  auto link = start_tcp_link(std::move(near), ty::protocol::Role::Client, TransportKind::Direct);
  EXPECT_TRUE(link);
  return {std::move(*link), std::move(far)};
}

TEST(TcpLink, ReaderIgnoresJoinAckAndUndecodableFramesAndEndsOnAZeroLength) {
  auto fed = hand_fed_link();
  ASSERT_TRUE(write_frame(fed.peer,
                          *ty::protocol::encode_relay_join(ty::protocol::Role::Viewer, "s", "t")));
  ASSERT_TRUE(write_frame(fed.peer, bytes_of("RRA1\x00")));
  ASSERT_TRUE(write_frame(fed.peer, bytes_of("garbage")));
  ASSERT_TRUE(write_frame(
      fed.peer, *ty::protocol::encode_relay_data(ty::protocol::Role::Viewer, 7, bytes_of("kept"))));
  // Sent with send() instead of write_frame so that a bare length of zero goes out with no record
  // behind it. The peer socket stays open, so it is this length that ends the reader and not an
  // end of stream.
  const std::uint8_t zero_length[4] = {0, 0, 0, 0};
  ASSERT_EQ(::send(fed.peer.fd(), zero_length, 4, MSG_NOSIGNAL), 4);

  auto drained = testing::drain_until_closed(*fed.link);
  // Only the data frame with seq 7 comes out; the records before it were skipped without ending
  // the link.
  ASSERT_EQ(drained.items.size(), 1u);
  EXPECT_EQ(drained.items[0].seq, 7u);
  ASSERT_TRUE(drained.error);
  // A direct link reports as Path.
  ASSERT_TRUE(std::holds_alternative<PathError>(drained.error->error));
  EXPECT_TRUE(std::get<PathError>(drained.error->error).io.connection_aborted());
  // Writing still works: the socket stays open until the link goes.
  EXPECT_TRUE(fed.link->send(8, bytes_of("still")));
}

TEST(TcpLink, FullQueueStopsTheReaderUntilTheConsumerTakesItems) {
  auto fed = hand_fed_link();
  // 20 MB: more than the 64 queued frames and the socket buffers hold, so the
  // writer can only finish once the consumer takes frames.
  constexpr int kFrames = 200;
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 0; i < kFrames; ++i) {
      ASSERT_TRUE(write_frame(
          fed.peer, *ty::protocol::encode_relay_data(ty::protocol::Role::Viewer, i,
                                                     std::vector<std::uint8_t>(100000, 1))));
      ++written;
    }
  });
  // Nothing is taken from the link until 64 frames are written, which gives the reader time to
  // fill its queue before the consumer starts.
  ASSERT_TRUE(testing::wait_until([&] { return written >= 64; }));
  auto items = receive(*fed.link, kFrames);
  // The join has to follow receive: before it, the writer would still be blocked on full buffers
  // that nobody empties.
  writer.join();
  ASSERT_EQ(items.size(), static_cast<std::size_t>(kFrames));
  // Sequence numbers 0 to 199 without a gap show that the reader waited for room and dropped
  // nothing.
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(items[i].seq, static_cast<std::uint64_t>(i));
}

TEST(TcpLink, DroppingTheLinkShutsTheSocketDown) {
  auto fed = hand_fed_link();
  // Destroys only the link; the peer's socket stays open to observe the effect.
  fed.link.reset();
  std::uint8_t byte = 0;
  EXPECT_EQ(::recv(fed.peer.fd(), &byte, 1, 0), 0);  // end of stream at the peer
}

}  // namespace
}  // namespace ty::transport
