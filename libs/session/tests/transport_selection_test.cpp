// Transport selection between two ends of one session: the candidate swap over
// the channel (a small in-process envelope store stands in for the server),
// the direct link over loopback, each relay kind through the relay stubs, and
// the failures that leave the session on HTTP envelopes.
#include "ty/session/transport_selection.hpp"

#include <gtest/gtest.h>

#include "support/api_at.hpp"

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/envelope_store.hpp"
#include "support/keyed_ends.hpp"
#include "ty/transport/relay_address.hpp"
#include "ty/testing/log_capture.hpp"

#if __has_include("tcp_relay_stub.hpp")
#define TY_HAVE_RELAY_STUBS 1
#include "relay_test_support.hpp"
#include "tcp_relay_stub.hpp"
#include "ws_relay_stub.hpp"
#endif

namespace ty::session {
namespace {

using namespace std::chrono_literals;
using ty::transport::TransportPath;

const std::string kSession = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";
constexpr std::uint8_t kClient = 1;
constexpr std::uint8_t kViewer = 2;
// A base that answers nothing and from which no WebSocket relay address follows.
constexpr std::string_view kNoServer = "ftp://127.0.0.1:1";

using testing::EnvelopeStore;

// The two channel states of one session, keyed, each with its own holder.
struct Ends {
  Ends() { testing::key_both_ends(client, viewer, kSession); }
  RelayLink client_holder;
  RelayLink viewer_holder;
  ChannelState client = new_client_channel(kSession, client_holder);
  ChannelState viewer = new_viewer_channel(kSession, generate_ephemeral_key(), viewer_holder);
};

Bytes bundle_message(std::string_view role, std::vector<ty::transport::PeerCandidate> candidates) {
  return ty::transport::encode_candidate_bundle(
             {kSession, std::string(role), std::move(candidates)})
      .value();
}

std::string text_of(const Bytes& bytes) {
  return {bytes.begin(), bytes.end()};
}
Bytes bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// Sends `text` from `from` and waits until `to`'s stream side has it; true
// when it came over the held link (nothing new was stored on the server).
bool carried_by_link(EnvelopeStore& store, const std::string& base, ChannelState& from,
                     std::string_view own, ChannelState& to, std::string_view peer,
                     const std::string& text) {
  const std::size_t stored_before = store.stored(std::string(own));
  EXPECT_TRUE(send_channel_message(testing::api_at(base), from, own, text_bytes(text)));
  auto link = open_channel_link(to, to.relay);
  ReplayWindow window;
  for (int pass = 0; pass < 2000; ++pass) {
    for (auto& message : drain_inbound(*link, testing::api_at(base), peer, window))
      if (text_of(message.plaintext) == text)
        return store.stored(std::string(own)) == stored_before;
    std::this_thread::sleep_for(1ms);
  }
  ADD_FAILURE() << text << " never arrived";
  return false;
}

TEST(AwaitPeerCandidates, TakesThePeersBundleAndDiscardsEverythingElseItPolled) {
  Ends ends;
  const std::vector<ty::transport::PeerCandidate> peer = {
      {"10.1.2.3", 4000, ty::transport::CandidateKind::Host},
      {"10.1.2.4", 4001, ty::transport::CandidateKind::ServerReflexive}};
  for (Bytes message :
       {bytes_of("RCH1 önce"),
        // an echo of the own bundle, then a TYC1 message that does not read
        bundle_message("client", {{"192.0.2.9", 1, ty::transport::CandidateKind::Host}}),
        bytes_of("TYC1{"), bundle_message("viewer", peer), bytes_of("RCH1 sonra")})
    ends.client.inbound.push_back(std::move(message));

  // No server: what the channel already holds is all there is.
  EXPECT_EQ(await_peer_candidates(testing::api_at(kNoServer), ends.client, "viewer"), peer);
  EXPECT_TRUE(poll_channel_messages(testing::api_at(kNoServer), ends.client, "viewer").empty());

  ends.client.inbound.push_back(bundle_message("client", {}));
  EXPECT_TRUE(await_peer_candidates(testing::api_at(kNoServer), ends.client, "viewer", 300ms, 20ms)
                  .empty());
}

TEST(SelectTransportPath, BothEndsReachTheDirectLinkAndCarryMessagesBothWays) {
  EnvelopeStore store(kSession);
  const std::string base = store.base();
  Ends ends;
  // A relay address that would fail: only the direct link can succeed.
  const std::string no_relay = "tcp://127.0.0.1:1";
  const SelectTransportOptions on_loopback{.advertised_host = "127.0.0.1"};
  auto viewer = std::async(std::launch::async, [&] {
    return select_transport_path(ends.viewer_holder, no_relay, testing::api_at(base), ends.viewer,
                                 kViewer, "ticket", on_loopback);
  });
  testing::LogCapture logs;
  const TransportPath client =
      select_transport_path(ends.client_holder, no_relay, testing::api_at(base), ends.client,
                            kClient, "ticket", on_loopback);
  EXPECT_EQ(client, TransportPath::Direct);
  EXPECT_EQ(viewer.get(), TransportPath::Direct);
  ASSERT_TRUE(relay_link_up(ends.client_holder));
  ASSERT_TRUE(relay_link_up(ends.viewer_holder));

  EXPECT_TRUE(
      carried_by_link(store, base, ends.client, "client", ends.viewer, "client", "RCH1 doğrudan"));
  EXPECT_TRUE(
      carried_by_link(store, base, ends.viewer, "viewer", ends.client, "viewer", "RCH1 yanıt"));

  const std::string log = logs.network();
  EXPECT_NE(log.find("\"P2P adayları hazır\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"local\":1"), std::string::npos) << log;
  EXPECT_NE(log.find("\"remote\":1"), std::string::npos) << log;
  EXPECT_NE(log.find("\"path\":\"Direct\""), std::string::npos) << log;
  EXPECT_NE(log.find("ty_desktop::relaybridge"), std::string::npos) << log;
}

#ifdef TY_HAVE_RELAY_STUBS

TEST(SelectTransportPath, WithTheDirectAttemptOffEachRelayKindCarriesMessagesBothWays) {
  ty::transport::testing::TcpRelayStub tcp_relay;
  ty::transport::testing::WsRelayStub ws_relay(nullptr);
  for (const std::string& relay_url : {"tcp://" + tcp_relay.address(), ws_relay.url("127.0.0.1")}) {
    SCOPED_TRACE(relay_url);
    EnvelopeStore store(kSession);
    const std::string base = store.base();
    Ends ends;
    const SelectTransportOptions no_direct{.direct_limit = 0ms};
    auto viewer = std::async(std::launch::async, [&] {
      return select_transport_path(ends.viewer_holder, relay_url, testing::api_at(base),
                                   ends.viewer, kViewer, "ticket", no_direct);
    });
    EXPECT_EQ(select_transport_path(ends.client_holder, relay_url, testing::api_at(base),
                                    ends.client, kClient, "ticket", no_direct),
              TransportPath::Relay);
    EXPECT_EQ(viewer.get(), TransportPath::Relay);
    EXPECT_TRUE(
        carried_by_link(store, base, ends.client, "client", ends.viewer, "client", "RCH1 relay"));
    EXPECT_TRUE(
        carried_by_link(store, base, ends.viewer, "viewer", ends.client, "viewer", "RCH1 yanıt"));

    // The session's end: closing the holders joins every link thread (the
    // system may list an exited thread for a moment after its join).
    close_relay_link(ends.client_holder);
    close_relay_link(ends.viewer_holder);
    EXPECT_TRUE(ty::transport::testing::wait_until(
        [] {
          return !ty::transport::testing::thread_named("ty-relay-reader") &&
                 !ty::transport::testing::thread_named("ty-relay-ws");
        },
        100ms));
  }
}

TEST(SelectTransportPath, WhenNothingConnectsTheHolderIsEmptiedAndTheReasonLogged) {
  ty::transport::testing::TcpRelayStub refusing_tcp(
      ty::transport::testing::TcpRelayStub::Answer::Refuse);
  ty::transport::testing::WsRelayStub refusing_ws(
      nullptr, {.answer = ty::transport::testing::WsRelayStub::Answer::Refuse});
  const std::vector<ty::transport::PeerCandidate> two = {
      {"10.9.8.7", 1, ty::transport::CandidateKind::Host},
      {"10.9.8.6", 2, ty::transport::CandidateKind::Host}};
  struct Case {
    std::string relay_url;
    std::optional<std::string> ticket;
    bool peer_sent_bundle;  // otherwise the wait runs out
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"  ", "ticket", false,
       ty::transport::to_text(ty::transport::ConnectPathError::RelayUrlBlank)},
      {"tcp://" + refusing_tcp.address(), std::nullopt, true,
       ty::transport::to_text(ty::transport::ConnectPathError::NoRelayTicket)},
      {"tcp://" + refusing_tcp.address(), "", true,
       ty::transport::to_text(ty::transport::ConnectPathError::NoRelayTicket)},
      {"tcp://" + refusing_tcp.address(), "ticket", true,
       ty::transport::to_text(ty::transport::ConnectPathError::TcpRelayFailed)},
      {refusing_ws.url("127.0.0.1"), "ticket", true,
       ty::transport::to_text(ty::transport::ConnectPathError::WsRelayFailed)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relay_url);
    Ends ends;
    // A link left from before: the selection must close it.
    auto pair =
        ty::transport::make_in_process_pair(ty::protocol::Role::Client, ty::protocol::Role::Viewer);
    ends.client_holder.store(std::move(pair.first));
    if (c.peer_sent_bundle) ends.client.inbound.push_back(bundle_message("viewer", two));

    testing::LogCapture logs;
    // No server (and no WebSocket relay to derive from it): the own bundle
    // goes nowhere and only the queued messages are read.
    EXPECT_EQ(select_transport_path(ends.client_holder, c.relay_url, testing::api_at(kNoServer),
                                    ends.client, kClient, c.ticket, {.direct_limit = 0ms}),
              TransportPath::SignalingHttp);
    EXPECT_FALSE(relay_link_up(ends.client_holder));
    EXPECT_FALSE(ty::transport::transport_try_recv(*pair.second).has_value())
        << "the old link is still open";

    const std::string log = logs.network();
    EXPECT_NE(log.find("\"P2P ve relay başarısız; signaling HTTP zarfları\""), std::string::npos)
        << log;
    EXPECT_NE(log.find("\"error\":\"" + std::string(c.error) + "\""), std::string::npos) << log;
    EXPECT_NE(log.find(c.peer_sent_bundle ? "\"remote\":2" : "\"remote\":0"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("taşıma yolu seçildi"), std::string::npos) << log;
  }
}

#else

TEST(SelectTransportPath, RelayKinds) {
  GTEST_SKIP() << "the relay stubs (ty_relay_test_stubs) are not linked into this test";
}

#endif

}  // namespace
}  // namespace ty::session
