// Both ends of a channel against a small envelope store that keeps, per
// direction, what was posted and hands out on request the envelopes after a
// number, lowest first. The store can hold back posts to make them reach it
// "late", the way concurrent senders' posts overtake one another.
#include <gtest/gtest.h>

#include "support/api_at.hpp"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/envelope_store.hpp"
#include "support/keyed_ends.hpp"
#include "ty/session/channel.hpp"
#include "ty/transport/transport.hpp"

namespace ty::session {
namespace {

const std::string kSession = "fedcba98-7654-3210-fedc-ba9876543210";

using testing::EnvelopeStore;

std::string text_of(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(ChannelThroughStore, TwoEndsOnTwoThreadsReachReadyAndTalkBothWays) {
  auto viewer_key = generate_ephemeral_key();
  EnvelopeStore store(kSession, viewer_key.public_hex());
  const std::string base = store.base();
  auto identity = ty::identity::generate_identity();
  ChannelState client = new_client_channel(kSession, RelayLink{});
  ChannelState viewer = new_viewer_channel(kSession, std::move(viewer_key), RelayLink{});

  std::thread client_loop([&] {
    for (int pass = 0; pass < 500 && !client.encrypted; ++pass) {
      std::optional<HandshakeRequest> request;
      if (!client.handshake_posted)
        request = build_handshake_body(kSession, client.ephemeral.public_hex(), identity,
                                       core::unix_millis_u128())
                      .value();
      (void)post_handshake(testing::api_at(base), client, std::move(request));
    }
  });
  std::thread viewer_loop([&] {
    for (int pass = 0; pass < 500 && !viewer.encrypted; ++pass)
      (void)establish_channel(testing::api_at(base), viewer, "viewer", "client");
  });
  client_loop.join();
  viewer_loop.join();
  ASSERT_TRUE(client.encrypted);
  ASSERT_TRUE(viewer.encrypted);

  EXPECT_TRUE(
      send_channel_message(testing::api_at(base), client, "client", text_bytes("merhaba viewer")));
  EXPECT_TRUE(
      send_channel_message(testing::api_at(base), viewer, "viewer", text_bytes("merhaba client")));
  // The viewer may already hold the client's message from its last step.
  std::vector<std::string> at_viewer, at_client;
  for (int pass = 0; pass < 100 && (at_viewer.empty() || at_client.empty()); ++pass) {
    for (auto& m : poll_channel_messages(testing::api_at(base), viewer, "client"))
      at_viewer.push_back(text_of(m));
    for (auto& m : poll_channel_messages(testing::api_at(base), client, "viewer"))
      at_client.push_back(text_of(m));
  }
  EXPECT_EQ(at_viewer, std::vector<std::string>{"merhaba viewer"});
  EXPECT_EQ(at_client, std::vector<std::string>{"merhaba client"});
  EXPECT_EQ(client.send_counter->load(), 3u);
}

TEST(ChannelThroughStore, ConcurrentSendersWhosePostsArriveLateAreEachReceivedOnce) {
  auto viewer_key = generate_ephemeral_key();
  EnvelopeStore store(kSession, viewer_key.public_hex());
  const std::string base = store.base();
  ChannelState client = new_client_channel(kSession, RelayLink{});
  ChannelState viewer = new_viewer_channel(kSession, std::move(viewer_key), RelayLink{});
  testing::key_both_ends(client, viewer, kSession);
  auto client_link = open_channel_link(client, client.relay);
  auto viewer_link = open_channel_link(viewer, viewer.relay);

  // Every fifth number reaches the store only after higher ones were fetched.
  store.hold_back([](std::uint64_t seq) { return seq % 5 == 0; });
  constexpr int kThreads = 4;
  constexpr int kEach = 60;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string text = std::to_string(t) + ":" + std::to_string(i);
        // One sender goes through the channel state, the others through the stream link.
        if (t == 0)
          ASSERT_TRUE(
              send_channel_message(testing::api_at(base), client, "client", text_bytes(text)));
        else
          ASSERT_TRUE(
              send_outbound(*client_link, testing::api_at(base), "client", text_bytes(text)));
      }
    });
  }
  for (auto& s : senders) s.join();
  ASSERT_EQ(store.held_count(), static_cast<std::size_t>(kThreads * kEach / 5));

  std::multiset<std::string> by_poll, by_drain;
  ReplayWindow stream_window;
  auto receive_both = [&] {
    for (auto& m : poll_channel_messages(testing::api_at(base), viewer, "client"))
      by_poll.insert(text_of(m));
    for (auto& m : drain_inbound(*viewer_link, testing::api_at(base), "client", stream_window))
      by_drain.insert(text_of(m.plaintext));
  };
  receive_both();
  EXPECT_EQ(by_poll.size(), static_cast<std::size_t>(kThreads * kEach * 4 / 5));
  store.release_held();
  receive_both();
  receive_both();

  std::multiset<std::string> expected;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) expected.insert(std::to_string(t) + ":" + std::to_string(i));
  EXPECT_EQ(by_poll, expected);
  EXPECT_EQ(by_drain, expected);
}

// Both ends linked, then the link dies with messages in it: each end learns
// of it in its own way (the client at its next send, the viewer at its next
// receive), and every message but the pictures reaches the other end once.
TEST(ChannelThroughStore, MessagesInALinkThatDiesArriveAsEnvelopesOnceButPicturesDoNot) {
  for (const bool noticed_by_send : {true, false}) {
    SCOPED_TRACE(noticed_by_send ? "noticed by a send" : "noticed by a receive");
    auto viewer_key = generate_ephemeral_key();
    EnvelopeStore store(kSession, viewer_key.public_hex());
    const ApiClient api = testing::api_at(store.base());
    RelayLink client_holder;
    RelayLink viewer_holder;
    auto pair =
        ty::transport::make_in_process_pair(ty::protocol::Role::Client, ty::protocol::Role::Viewer);
    client_holder.store(std::move(pair.first));
    viewer_holder.store(std::move(pair.second));
    ChannelState client = new_client_channel(kSession, client_holder);
    ChannelState viewer = new_viewer_channel(kSession, std::move(viewer_key), viewer_holder);
    testing::key_both_ends(client, viewer, kSession);
    auto client_link = open_channel_link(client, client_holder);
    auto viewer_link = open_channel_link(viewer, viewer_holder);
    ReplayWindow at_viewer;
    std::multiset<std::string> got;
    auto receive = [&] {
      for (auto& m : drain_inbound(*viewer_link, api, "client", at_viewer))
        got.insert(text_of(m.plaintext));
    };

    ASSERT_TRUE(send_outbound(*client_link, api, "client", text_bytes("RCH1 bir")));
    receive();
    ASSERT_EQ(got, std::multiset<std::string>{"RCH1 bir"});
    for (const char* text : {"RCH1 iki", "TYF2 resim", "TYT2 parça", "TYP1 izin"})
      ASSERT_TRUE(send_outbound(*client_link, api, "client", text_bytes(text)));
    EXPECT_EQ(store.stored("client"), 0u);

    // The relay dies with the four frames still in it.
    close_relay_link(viewer_holder);
    if (noticed_by_send) {
      EXPECT_TRUE(send_outbound(*client_link, api, "client", text_bytes("RCH1 üç")));
    } else {
      ReplayWindow at_client;
      (void)drain_inbound(*client_link, api, "viewer", at_client);
    }
    EXPECT_FALSE(relay_link_up(client_holder));
    receive();
    receive();

    std::multiset<std::string> expected{"RCH1 bir", "RCH1 iki", "TYP1 izin"};
    if (noticed_by_send) expected.insert("RCH1 üç");
    EXPECT_EQ(got, expected);
    // Nothing is handed out twice.
    EXPECT_TRUE(take_lost_sends(client_holder).empty());
  }
}

}  // namespace
}  // namespace ty::session
