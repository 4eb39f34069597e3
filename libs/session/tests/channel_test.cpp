/*
 * Drives one end of a channel against a scripted HTTP server while the test plays the other end:
 * it holds the peer's ephemeral key, so it can seal what the server hands out and open what was
 * posted. Scripted answers are used up in the order of the requests, so each test queues them in
 * the order in which the code under test will ask. The later tests add an in-process relay pair,
 * where the link and the channel state share one relay holder and one send counter. The last ones
 * exercise the replay window alone, with times passed in by hand.
 */
#include "ty/session/channel.hpp"

#include <gtest/gtest.h>

#include "support/api_at.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "ty/crypto/crypto.hpp"
#include "ty/core/hex.hpp"
#include "ty/testing/log_capture.hpp"
#include "ty/testing/tls_test_server.hpp"

namespace ty::session {
namespace {

using testing::TestAction;
using testing::TlsTestServer;

// Goes into the derived key, the sealing of each envelope and the request paths, so both ends in a
// test must use this same value.
const std::string kSession = "0123456789abcdef0123456789abcdef";

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}
std::string text_of(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Keeps the order given, which lets a test hand out numbers out of sequence. The explicit array
// makes an empty input serialise as [] and not as null.
std::string envelope_list(const std::vector<WireEnvelope>& envelopes) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& e : envelopes)
    list.push_back(
        {{"seq", e.seq}, {"nonceHex", e.nonce_hex}, {"ciphertextHex", e.ciphertext_hex}});
  return nlohmann::json{{"envelopes", list}}.dump();
}

// One end of the channel against a scripted server, with the other end's keys
// at hand to seal what the server hands out and to open what was posted.
class ChannelScript : public ::testing::Test {
 protected:
  std::unique_ptr<TlsTestServer> server = TlsTestServer::plain_http();
  // Built from the server's address, so it has to be declared after the server.
  std::string base = server->url("", "127.0.0.1");
  EphemeralKey peer = generate_ephemeral_key();

  // The reply names keys by role, not by owner, so own_is_client decides which of the two fields
  // gets the key of the state under test.
  std::string handshake_reply(const ChannelState& state, bool own_is_client) const {
    const std::string& client = own_is_client ? state.ephemeral.public_hex() : peer.public_hex();
    const std::string& viewer = own_is_client ? peer.public_hex() : state.ephemeral.public_hex();
    return nlohmann::json{{"clientPublicHex", client}, {"viewerPublicHex", viewer}}.dump();
  }
  // Derives the key from the peer's side. It equals the one the state will reach from its own
  // private half and the peer's public key, so a test can seal replies before the state has a key
  // at all.
  SessionKey peer_key(const ChannelState& state) const {
    return derive_session_key(peer, state.ephemeral.public_hex(), text_bytes(kSession)).value();
  }
  static WireEnvelope sealed(const SessionKey& key, std::string_view direction, std::uint64_t seq,
                             std::string_view text) {
    return seal_envelope_hex(key.bytes(), kSession, direction, seq, text_bytes(text)).value();
  }
  // The plaintext of a posted envelope, opened as `direction` with `key`.
  static std::pair<std::uint64_t, std::string> posted(const testing::TestRequest& request,
                                                      const SessionKey& key,
                                                      std::string_view direction) {
    auto body = nlohmann::json::parse(request.body);
    EXPECT_EQ(body["direction"], direction);
    WireEnvelope e{body["seq"].get<std::uint64_t>(), body["nonceHex"], body["ciphertextHex"]};
    auto plain = open_envelope_hex(key.bytes(), kSession, direction, e);
    EXPECT_TRUE(plain.has_value());
    // A failed open has already been recorded by the check above; the empty text avoids reading an
    // empty result and lets the caller's comparison fail as well.
    return {e.seq, plain ? text_of(*plain) : ""};
  }
};

TEST_F(ChannelScript, ClientHandshakeReachesReadyAndKeepsWhatFollowsTheConfirmation) {
  // Has to exist before the handshake runs, or the line about the ready channel would not be
  // captured.
  ty::testing::LogCapture logs;
  auto identity = ty::identity::generate_identity();
  ChannelState state = new_client_channel(kSession, RelayLink{}, "client-ticket");
  auto request =
      build_handshake_body(kSession, state.ephemeral.public_hex(), identity, 1234).value();
  SessionKey key = peer_key(state);

  // One call to post_handshake uses all four answers: the post of its own key, the fetch of both
  // keys, the post of its sealed confirmation and the fetch of the peer's envelopes.
  server->push(TestAction::respond(200));
  server->push(TestAction::respond(200, handshake_reply(state, true)));
  server->push(TestAction::respond(200));
  // The list is worked through in the order given, not by number. 7 and 5 stand before the
  // confirmation and are not kept for delivery, though their numbers count as seen; 2 and 3 stand
  // after it and wait in state.inbound.
  server->push(TestAction::respond(
      200,
      envelope_list({sealed(key, "viewer", 7, "TYX1not-ready"), sealed(key, "viewer", 5, "A"),
                     sealed(key, "viewer", 1, kReadyConfirmation), sealed(key, "viewer", 2, "B"),
                     sealed(key, "viewer", 3, "TYX1-thirteen")})));
  EXPECT_TRUE(post_handshake(testing::api_at(base), state, request));
  EXPECT_TRUE(state.encrypted);
  // Once the channel is encrypted a further call returns false and sends nothing, which the count
  // of four requests below confirms.
  EXPECT_FALSE(post_handshake(testing::api_at(base), state, std::nullopt));
  EXPECT_NE(logs.network().find("encrypted channel ready; screen, mouse and keyboard may start"),
            std::string::npos);

  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/sessions/" + kSession + "/handshake");
  EXPECT_EQ(requests[0].headers["content-type"], "application/json");
  // Compared as raw text, so the order of the fields is fixed too, not only their values.
  EXPECT_EQ(requests[0].body,
            "{\"sessionId\":\"" + kSession + "\",\"ephemeralPublicHex\":\"" +
                state.ephemeral.public_hex() + "\",\"timestampUnixMs\":1234,\"nonceHex\":\"" +
                request.nonce_hex + "\",\"signatureHex\":\"" + request.signature_hex + "\"}");
  EXPECT_EQ(request.nonce_hex.size(), 32u);
  // The signature covers these five parts joined by newlines, in this order. A change to the
  // label, the order or the number format makes the signature fail to verify.
  const std::string transcript = "tessary-e2e-handshake-v1\n" + kSession + "\n" +
                                 state.ephemeral.public_hex() + "\n1234\n" + request.nonce_hex;
  EXPECT_TRUE(ty::crypto::ed25519_verify(identity.verifying_key(), transcript,
                                         core::decode_hex(request.signature_hex).value()));
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, "/v1/sessions/" + kSession + "/handshake");
  EXPECT_EQ(requests[2].target, "/v1/sessions/" + kSession + "/envelopes");
  EXPECT_EQ(posted(requests[2], key, "client"),
            std::make_pair(std::uint64_t{1}, std::string(kReadyConfirmation)));
  EXPECT_EQ(requests[3].target, "/v1/sessions/" + kSession + "/envelopes?direction=viewer&after=0");
  // Every request to the session's endpoints carries this end's relay ticket.
  for (auto& sent : requests) EXPECT_EQ(sent.headers["authorization"], "Bearer client-ticket");

  // What came after the confirmation is handed out first; the next poll asks
  // from the last number up to which everything arrived (4 is still missing),
  // and a number seen before is not delivered again.
  ASSERT_EQ(state.inbound.size(), 2u);
  // 2 was already seen and is dropped; 4 fills the gap between 3 and 5.
  server->push(TestAction::respond(
      200, envelope_list({sealed(key, "viewer", 2, "B"), sealed(key, "viewer", 4, "D")})));
  auto messages = poll_channel_messages(testing::api_at(base), state, "viewer");
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(text_of(messages[0]), "B");
  EXPECT_EQ(text_of(messages[1]), "TYX1-thirteen");
  EXPECT_EQ(text_of(messages[2]), "D");
  EXPECT_EQ(server->requests().back().target,
            "/v1/sessions/" + kSession + "/envelopes?direction=viewer&after=3");
  // With 4 in, the unbroken run reaches 5, because 5 was marked as seen in the first reply
  // although its text was never delivered. 6 is still missing before 7, so the poll asks from 5.
  poll_channel_messages(testing::api_at(base), state, "viewer");
  EXPECT_EQ(server->requests().back().target,
            "/v1/sessions/" + kSession + "/envelopes?direction=viewer&after=5");
}

TEST_F(ChannelScript, EstablishmentWaitsForAReadablePeerKey) {
  const std::string client_hex = peer.public_hex();
  struct Case {
    const char* name;
    int status;
    std::string body;
  };
  // The end under test is the viewer, so only clientPublicHex can supply the peer key. A repeated
  // key is refused even when both values are the same.
  const Case cases[] = {
      {"empty object", 200, "{}"},
      {"peer key null", 200, "{\"clientPublicHex\":null}"},
      {"only the own key", 200, "{\"viewerPublicHex\":\"" + client_hex + "\"}"},
      {"key twice", 200,
       "{\"clientPublicHex\":\"" + client_hex + "\",\"clientPublicHex\":\"" + client_hex + "\"}"},
      {"key as a number", 200, "{\"clientPublicHex\":5}"},
      {"key not hex", 200, "{\"clientPublicHex\":\"zz\"}"},
      {"low-order key", 200, "{\"clientPublicHex\":\"" + std::string(64, '0') + "\"}"},
      {"server error", 500, "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server lives through all the cases, so requests are counted relative to this point.
    auto before = server->request_count();
    ChannelState state = new_viewer_channel(kSession, generate_ephemeral_key(), RelayLink{});
    server->push(TestAction::respond(c.status, c.body));
    EXPECT_FALSE(establish_channel(testing::api_at(base), state, "viewer", "client"));
    EXPECT_FALSE(state.key.has_value());
    // Exactly one request means that the step ended at the handshake fetch: no confirmation was
    // posted and no envelopes were asked for.
    EXPECT_EQ(server->request_count(), before + 1);
  }
}

TEST_F(ChannelScript, FailedConfirmationIsSealedAgainAndAFailedFetchEndsTheStep) {
  ChannelState state = new_viewer_channel(kSession, generate_ephemeral_key(), RelayLink{});
  SessionKey key = peer_key(state);
  const std::string handshake = handshake_reply(state, false);

  // The refused confirmation does not end the step: the envelopes are still fetched, which takes
  // the third answer. The derived key is kept, but ready_sent stays false so that the next step
  // tries again.
  server->push(TestAction::respond(200, handshake));
  server->push(TestAction::respond(500));
  server->push(TestAction::respond(200, envelope_list({})));
  EXPECT_FALSE(establish_channel(testing::api_at(base), state, "viewer", "client"));
  EXPECT_TRUE(state.key.has_value());
  EXPECT_FALSE(state.ready_sent);

  // This answers the handshake fetch, which is repeated on each step until the channel is ready.
  // Its failure ends the step after a single request, 3 + 1 = 4.
  server->push(TestAction::respond(503));
  EXPECT_FALSE(establish_channel(testing::api_at(base), state, "viewer", "client"));
  EXPECT_EQ(server->request_count(), 4u);

  server->push(TestAction::respond(200, handshake));
  server->push(TestAction::respond(200));
  server->push(
      TestAction::respond(200, envelope_list({sealed(key, "client", 1, kReadyConfirmation)})));
  EXPECT_TRUE(establish_channel(testing::api_at(base), state, "viewer", "client"));

  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 7u);
  // Indexes 1 and 5 are the two confirmations. Both carry number 1, which is reserved for the
  // confirmation, but the second is sealed afresh and so has a different nonce.
  EXPECT_EQ(posted(requests[1], key, "viewer").first, 1u);
  EXPECT_EQ(posted(requests[5], key, "viewer").first, 1u);
  EXPECT_NE(nlohmann::json::parse(requests[1].body)["nonceHex"],
            nlohmann::json::parse(requests[5].body)["nonceHex"]);
}

TEST_F(ChannelScript, SendingNumbersMessagesFromTwoAndPermissionsGrantTheScreen) {
  ChannelState state = new_client_channel(kSession, RelayLink{});
  EXPECT_FALSE(send_channel_message(testing::api_at(base), state, "client", bytes_of("early")));
  EXPECT_TRUE(poll_channel_messages(testing::api_at(base), state, "viewer").empty());
  EXPECT_FALSE(send_permissions(testing::api_at(base), state, ty::protocol::Permissions{}));
  EXPECT_EQ(server->request_count(), 0u);
  // Calls made without a key draw no number. The counter starts at 2 because 1 belongs to the
  // confirmation.
  EXPECT_EQ(state.send_counter->load(), 2u);

  // Setting the key by hand replaces the handshake; sending needs nothing more.
  state.key = peer_key(state);
  const SessionKey& key = *state.key;
  // The extra slashes must vanish from the request targets checked below.
  const std::string slashed = base + "///";
  ty::protocol::Permissions files_only;
  files_only.files = true;
  // Files alone is sent with the screen right switched on as well, while the empty set in the next
  // call goes out with every right false.
  EXPECT_TRUE(send_permissions(testing::api_at(slashed), state, files_only));
  EXPECT_TRUE(send_permissions(testing::api_at(slashed), state, ty::protocol::Permissions{}));
  EXPECT_FALSE(
      send_channel_message(testing::api_at(slashed), state, "client", Bytes(kMaxPlaintext + 1)));
  // Queued only now, since the permission posts above would otherwise take this answer. The
  // oversized message fails before any request is made, so it cannot use it up.
  server->push(TestAction::respond(500));
  EXPECT_FALSE(
      send_channel_message(testing::api_at(slashed), state, "client", bytes_of("refused")));
  EXPECT_TRUE(send_channel_message(testing::api_at(slashed), state, "client", bytes_of("after")));

  auto requests = server->requests();
  // Five sends, four requests: the posts carry numbers 2, 3, 5 and 6. A number once drawn is not
  // handed back after a failure.
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& r : requests) EXPECT_EQ(r.target, "/v1/sessions/" + kSession + "/envelopes");
  EXPECT_EQ(posted(requests[0], key, "client"),
            std::make_pair(std::uint64_t{2},
                           std::string("TYP1{\"screen\":true,\"mouse\":false,\"keyboard\":false,"
                                       "\"files\":true,\"clipboard\":false,\"chat\":false,"
                                       "\"admin\":false}")));
  EXPECT_EQ(posted(requests[1], key, "client"),
            std::make_pair(std::uint64_t{3},
                           std::string("TYP1{\"screen\":false,\"mouse\":false,\"keyboard\":false,"
                                       "\"files\":false,\"clipboard\":false,\"chat\":false,"
                                       "\"admin\":false}")));
  // 4 went to the failed seal, 5 to the refused post.
  EXPECT_EQ(posted(requests[3], key, "client"),
            std::make_pair(std::uint64_t{6}, std::string("after")));
  EXPECT_EQ(nlohmann::json::parse(requests[3].body).begin().key(), "ciphertextHex");
}

TEST_F(ChannelScript, NoRequestLeavesForASessionIdThatCouldSteerIt) {
  ChannelState state = new_viewer_channel("../../v1/devices/lookup?x=0123456789",
                                          generate_ephemeral_key(), RelayLink{});
  EXPECT_FALSE(establish_channel(testing::api_at(base), state, "viewer", "client"));
  // With a key in place, the refusals that follow can only come from the session id and not from a
  // channel that is not ready.
  state.key = peer_key(state);
  EXPECT_FALSE(send_channel_message(testing::api_at(base), state, "viewer", bytes_of("x")));
  EXPECT_TRUE(poll_channel_messages(testing::api_at(base), state, "client").empty());
  EXPECT_EQ(server->request_count(), 0u);
}

TEST(HandshakeBody, RefusesMalformedKeysFirstThenMalformedSessionIds) {
  auto identity = ty::identity::generate_identity();
  const std::string key = generate_ephemeral_key().public_hex();
  struct Case {
    std::string session;
    std::string key;
    HandshakeBodyError expected;
  };
  // The session ids have 31 characters, 37 characters, and 32 with an underscore. In the fourth
  // case both values are bad and the key's error is the one reported.
  const Case cases[] = {
      {kSession.substr(1), key, HandshakeBodyError::InvalidSession},
      {kSession + "-----", key, HandshakeBodyError::InvalidSession},
      {kSession.substr(1) + "_", key, HandshakeBodyError::InvalidSession},
      {"short", key.substr(1), HandshakeBodyError::InvalidKey},
      {kSession, key.substr(1), HandshakeBodyError::InvalidKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session + " " + c.key);
    auto body = build_handshake_body(c.session, c.key, identity, 0);
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error(), c.expected);
  }
  EXPECT_EQ(to_text(HandshakeBodyError::InvalidSession), "geçersiz oturum");
  EXPECT_EQ(to_text(HandshakeBodyError::InvalidKey), "geçersiz anahtar");
  // A space before the key is tolerated, and the body carries the text exactly as given, space
  // included. Equal input and time still give two different nonces, as each call draws its own.
  auto first = build_handshake_body(kSession, " " + key, identity, 0).value();
  auto second = build_handshake_body(kSession, " " + key, identity, 0).value();
  EXPECT_EQ(first.ephemeral_public_hex, " " + key);
  EXPECT_NE(first.nonce_hex, second.nonce_hex);
}

// The stream thread's side: relay frames first, HTTP envelopes otherwise.
class DrainInbound : public ChannelScript {
 protected:
  ChannelState state = new_client_channel(kSession, RelayLink{}, "client-ticket");
  // The other end of the relay pair, kept by the test so that it can send frames as the viewer and
  // see what the client sent.
  RelayLink viewer_end;
  std::shared_ptr<ChannelLink> link;
  ReplayWindow window;

  void SetUp() override {
    state.key = peer_key(state);
    auto pair =
        ty::transport::make_in_process_pair(ty::protocol::Role::Client, ty::protocol::Role::Viewer);
    state.relay.store(std::move(pair.first));
    viewer_end.store(std::move(pair.second));
    // The link works on the same relay holder as the state, so closing state.relay in a test also
    // takes the relay away from the link.
    link = open_channel_link(state, state.relay);
    ASSERT_NE(link, nullptr);
    // Marks 1 to 5 as received, so a frame numbered 5 or lower is stale and the first HTTP poll
    // asks for what comes after 5.
    for (std::uint64_t seq = 1; seq <= 5; ++seq) EXPECT_TRUE(window.accept(seq));
  }
  // Relay frames carry the sealed envelope as raw bytes, not as the hex fields used over HTTP. A
  // failed ASSERT here leaves only this helper, not the test that called it.
  void frame_from_viewer(std::uint64_t seq, std::string_view text) {
    auto bytes =
        seal_envelope(state.key->bytes(), kSession, "viewer", seq, text_bytes(text)).value();
    ASSERT_TRUE(relay_send(viewer_end, seq, bytes));
  }
};

TEST_F(DrainInbound, StaleFramesFallThroughToOnePollPerSecond) {
  frame_from_viewer(3, "old");
  frame_from_viewer(5, "old");
  // A default answer, not a queued one, because the number of polls is what this test measures.
  server->set_default({200, envelope_list({}), {}});
  // Both stale frames are dropped, which leaves nothing to deliver, so this call polls over HTTP.
  // The next one comes within the same second while the relay is up and therefore makes no
  // request.
  EXPECT_TRUE(drain_inbound(*link, testing::api_at(base), "viewer", window).empty());
  EXPECT_TRUE(drain_inbound(*link, testing::api_at(base), "viewer", window).empty());
  ASSERT_EQ(server->request_count(), 1u);
  EXPECT_EQ(server->requests()[0].target,
            "/v1/sessions/" + kSession + "/envelopes?direction=viewer&after=5");
  EXPECT_EQ(server->requests()[0].headers["authorization"], "Bearer client-ticket");

  frame_from_viewer(6, "new");
  auto messages = drain_inbound(*link, testing::api_at(base), "viewer", window);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].seq, 6u);
  EXPECT_EQ(text_of(messages[0].plaintext), "new");
  EXPECT_EQ(server->request_count(), 1u);

  // Without a link every call polls.
  close_relay_link(state.relay);
  // One request so far plus one for each of these two calls makes three; the limit of one poll per
  // second holds only while the relay is up.
  drain_inbound(*link, testing::api_at(base), "viewer", window);
  drain_inbound(*link, testing::api_at(base), "viewer", window);
  EXPECT_EQ(server->request_count(), 3u);
}

TEST_F(DrainInbound, AnEnvelopeOvertakenByARelayFrameIsStillDelivered) {
  // 7 is delivered at once although 6 has not arrived, which leaves a gap in the window.
  frame_from_viewer(7, "by relay");
  ASSERT_EQ(drain_inbound(*link, testing::api_at(base), "viewer", window).size(), 1u);
  close_relay_link(state.relay);
  const SessionKey& key = *state.key;
  server->push(TestAction::respond(200, envelope_list({sealed(key, "viewer", 6, "by http"),
                                                       sealed(key, "viewer", 7, "by relay")})));
  // The poll asks from 5, before the gap, and not from the highest number seen. Asking after 7
  // would lose 6 for good; asking from 5 brings 7 back too, and the window drops it.
  auto messages = drain_inbound(*link, testing::api_at(base), "viewer", window);
  EXPECT_EQ(server->requests().back().target,
            "/v1/sessions/" + kSession + "/envelopes?direction=viewer&after=5");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].seq, 6u);
}

TEST_F(DrainInbound, SendOutboundUsesTheLinkAndFallsBackToEnvelopes) {
  EXPECT_TRUE(send_outbound(*link, testing::api_at(base), "client", bytes_of("frame")));
  auto frames = relay_receive(viewer_end);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].seq, 2u);
  EXPECT_EQ(server->request_count(), 0u);
  // The state and the link draw from one counter.
  EXPECT_TRUE(send_channel_message(testing::api_at(base), state, "client", bytes_of("loop")));
  // Only the viewer's end is closed, so the client finds out when its next send fails.
  close_relay_link(viewer_end);
  EXPECT_TRUE(send_outbound(*link, testing::api_at(base), "client", bytes_of("envelope")));
  // What the failed link took just before goes again as envelopes, first.
  ASSERT_EQ(server->request_count(), 3u);
  // The repeated messages keep their numbers 2 and 3, so a viewer that did receive the frames
  // recognises them in its replay window and drops them. The new message follows with 4.
  EXPECT_EQ(posted(server->requests()[0], *state.key, "client"),
            std::make_pair(std::uint64_t{2}, std::string("frame")));
  EXPECT_EQ(posted(server->requests()[1], *state.key, "client"),
            std::make_pair(std::uint64_t{3}, std::string("loop")));
  EXPECT_EQ(posted(server->requests()[2], *state.key, "client"),
            std::make_pair(std::uint64_t{4}, std::string("envelope")));
  EXPECT_FALSE(relay_link_up(state.relay));
}

TEST(ReplayWindow, DeliversEachNumberOnceWithinTheWindow) {
  ReplayWindow window(8);
  // Numbers start at 1, so 0 is refused even by an empty window.
  EXPECT_FALSE(window.accept(0));
  for (std::uint64_t seq : {3, 1, 2, 10}) EXPECT_TRUE(window.accept(seq)) << seq;
  struct Case {
    std::uint64_t seq;
    bool accepted;
  };
  // The cases depend on their order, because each accepted number changes the window. With highest
  // 10 and size 8 it spans 3 to 10; accepting 19 moves it to 12 to 19, where 12 has not been seen
  // yet and is still taken.
  const Case cases[] = {
      {10, false},  // replayed
      {3, false},   // inside the window (10 - 7) but seen before
      {2, false},   // older than the window
      {4, true},   {9, true},  {9, false},
      {11, true},  {19, true}, {11, false},  // 19 - 8: now outside
      {12, true},
  };
  for (const Case& c : cases) EXPECT_EQ(window.accept(c.seq), c.accepted) << c.seq;
  EXPECT_EQ(window.highest(), 19u);
}

TEST(ReplayWindow, PollsFromTheFirstGapUntilItIsGivenUp) {
  using namespace std::chrono_literals;
  // Time is passed in by hand, so the test needs no sleeping and the 3 s limit can be hit exactly.
  const auto t0 = ReplayWindow::Clock::time_point{} + 100s;
  ReplayWindow window(1024, 3s);
  EXPECT_EQ(window.poll_after(t0), 0u);
  for (std::uint64_t seq : {1, 2, 4, 5}) EXPECT_TRUE(window.accept(seq, t0));
  // 3 is the first number missing, so the poll asks from 2 even though 5 is the highest seen.
  EXPECT_EQ(window.poll_after(t0 + 2s), 2u);
  EXPECT_TRUE(window.accept(8, t0 + 2s));
  // 3 has been missing since t0: given up at t0 + 3 s; 6 and 7 only since t0 + 2 s.
  EXPECT_EQ(window.poll_after(t0 + 3s), 5u);
  EXPECT_TRUE(window.accept(3, t0 + 3s));  // a late arrival is still delivered once
  // The gap at 6 and 7 is 2 s old here and still waited for. One second later it reaches the limit
  // of 3 s, and the poll moves on to 8.
  EXPECT_EQ(window.poll_after(t0 + 4s), 5u);
  EXPECT_EQ(window.poll_after(t0 + 5s), 8u);

  // A reply that brought nothing new moves the next poll alone past it.
  EXPECT_TRUE(window.accept(20, t0 + 5s));
  EXPECT_EQ(window.poll_after(t0 + 5s), 8u);
  // Without this step the same reply would be fetched again until the gap at 9 to 19 expires. The
  // skip to 20 holds for one poll, after which the gap is asked for again.
  window.note_reply(false, 20);
  EXPECT_EQ(window.poll_after(t0 + 5s), 20u);
  EXPECT_EQ(window.poll_after(t0 + 5s), 8u);
  // A reply that did bring something new sets no skip, so polling stays at the gap.
  window.note_reply(true, 20);
  EXPECT_EQ(window.poll_after(t0 + 5s), 8u);

  // Never below highest - size, however many numbers are missing.
  EXPECT_TRUE(window.accept(5000, t0 + 5s));
  // 5000 - 1024 = 3976. The gap that starts at 9 has not expired, but numbers that far back lie
  // outside the window and would be refused anyway.
  EXPECT_EQ(window.poll_after(t0 + 5s), 5000u - 1024u);
}

}  // namespace
}  // namespace ty::session
