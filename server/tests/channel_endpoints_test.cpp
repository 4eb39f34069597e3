// The session channel endpoints over real HTTPS: the client's signed handshake, the
// ephemeral keys of both ends, and the sealed envelopes kept per session and direction.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>

#include "api_channel.hpp"
#include "sqlite_storage.hpp"
#include "support/server_harness.hpp"
#include "ty/crypto/crypto.hpp"

namespace ty::server::testing {
namespace {

using nlohmann::json;

// The two keys differ so that an answer with the client's and the viewer's key swapped would fail.
// Both are lower-case hex, because the handshake route refuses upper-case digits.
const std::string kClientKey(64, 'c');
const std::string kViewerKey(64, 'a');  // what open_session redeems with

// Gives two hex digits for each byte: random_hex(16) is 32 characters long.
std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> data(bytes);
  ty::crypto::fill_random(data);
  return ty::core::encode_hex(data);
}

// A handshake as the client signs it, written out line by line.
json handshake(const TestDevice& device, const std::string& session_id, const std::string& key_hex,
               std::uint64_t timestamp = now_ms()) {
  // A fresh nonce on each call, so two handshakes with the same key still differ in nonce and
  // signature. A test that wants to repeat the identical body must keep the first one.
  const std::string nonce = random_hex(16);
  // Five lines joined by newlines, with none after the nonce. The signature covers exactly this
  // text, so changing the session id, key, timestamp or nonce in the JSON afterwards makes it
  // invalid; HandshakeRefusals builds its cases that way.
  const std::string text = "tessary-e2e-handshake-v1\n" + session_id + "\n" + key_hex + "\n" +
                           std::to_string(timestamp) + "\n" + nonce;
  return {
      {"sessionId", session_id},
      {"ephemeralPublicHex", key_hex},
      {"timestampUnixMs", timestamp},
      {"nonceHex", nonce},
      {"signatureHex", ty::core::encode_hex(ty::identity::sign_message(device.identity(), text))}};
}

// Stand-in sealed bytes: the server never opens them, it only has to keep them intact.
std::string ciphertext_for(std::uint64_t seq, std::size_t bytes = 40) {
  // The first 14 hex digits are overwritten with the number as seven ASCII digits: seq 5 gives
  // "1000005", in hex 31303030303035. The rest stays random, so contents for different numbers
  // differ at the start, and two calls with the same number differ too, which the tests of a taken
  // number rely on. `bytes` must be at least 7, or the mark would lengthen the string.
  std::string hex = random_hex(bytes);
  const std::string mark = ty::core::encode_hex(std::to_string(1000000 + seq));
  hex.replace(0, mark.size(), mark);
  return hex;
}

// The default nonce is 12 bytes in hex. Sharing it between envelopes does no harm here because
// nothing is really encrypted; the server just keeps it and compares it when a number is posted
// again.
json envelope(const std::string& direction, std::uint64_t seq, const std::string& ciphertext_hex,
              const std::string& nonce_hex = std::string(24, '1')) {
  return {{"ciphertextHex", ciphertext_hex},
          {"direction", direction},
          {"nonceHex", nonce_hex},
          {"seq", seq}};
}

std::vector<std::uint64_t> seqs_of(const Reply& reply) {
  std::vector<std::uint64_t> seqs;
  // Holding the parsed body in a named value keeps it alive for the whole loop, which a range
  // taken from a member of a temporary would not do. The reply must carry an envelopes list, so
  // this is for successful reads.
  const json body = reply.json();
  for (const auto& item : body["envelopes"]) seqs.push_back(item["seq"]);
  return seqs;
}

// Each test gets its own server, device and open session, so sequence numbers and handshakes start
// fresh. The viewer has already redeemed its token with kViewerKey, while the client has posted no
// handshake yet.
class ChannelEndpoints : public ::testing::Test {
 protected:
  ChannelEndpoints()
      : server_([](ServerConfig& config) {
          // Lets the fixture open its session without an operator account or a login.
          config.allow_requests_without_operator = true;
          config.rate_limit = RateLimit{1000.0, 2000.0};  // some tests post hundreds at once
        }),
        session_(open_session(server_, device_, "", json::object())) {}

  // An empty `rest` gives the session's own path, which the restart test uses as its base.
  std::string path(const std::string& rest) const {
    return "/v1/sessions/" + session_.session_id + rest;
  }
  // Each end speaks with its own relay ticket.
  std::string as_client() const { return bearer(session_.client_ticket); }
  std::string as_viewer() const { return bearer(session_.viewer_ticket); }
  // The ticket follows the body's direction: exactly "client" takes the client's, and anything
  // else, a missing or misspelled direction included, takes the viewer's. Malformed envelopes
  // therefore still travel with a valid ticket. The body must be a JSON object, as value() throws
  // on an array.
  Reply post_envelope(const json& body) const {
    return server_.post(path("/envelopes"), body,
                        body.value("direction", "") == "client" ? as_client() : as_viewer());
  }
  // Reads both directions as the viewer, since either end may read either one. `after` is
  // exclusive: 4 asks for the numbers from 5 on.
  Reply get_envelopes(const std::string& direction, std::uint64_t after) const {
    return server_.get(
        path("/envelopes?direction=" + direction + "&after=" + std::to_string(after)), as_viewer());
  }

  // The order of these members matters: they are constructed as declared, and opening session_
  // already uses server_ and device_.
  ServerHarness server_;
  TestDevice device_;
  OpenedSession session_;
};

TEST_F(ChannelEndpoints, HandshakeCarriesBothKeysOnceTheClientHasPosted) {
  // The viewer's key arrived with its redemption; the client's is not there yet.
  Reply before = server_.get(path("/handshake"), as_viewer());
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_EQ(before.json(), (json{{"clientPublicHex", nullptr}, {"viewerPublicHex", kViewerKey}}));

  // Kept as text so that the repeat below sends the same bytes, with the same nonce, timestamp and
  // signature.
  const std::string body = handshake(device_, session_.session_id, kClientKey).dump();
  Reply posted = server_.post(path("/handshake"), body, as_client());
  ASSERT_EQ(posted.status, 200) << posted.body;
  EXPECT_EQ(server_.get(path("/handshake"), as_viewer()).json(),
            (json{{"clientPublicHex", kClientKey}, {"viewerPublicHex", kViewerKey}}));

  // A lost answer: the identical body again, or a fresh handshake with the same key.
  EXPECT_EQ(server_.post(path("/handshake"), body, as_client()).status, 200);
  EXPECT_EQ(server_
                .post(path("/handshake"), handshake(device_, session_.session_id, kClientKey),
                      as_client())
                .status,
            200);
  // Another key once the first is known is refused, and the first stays.
  Reply other =
      server_.post(path("/handshake"),
                   handshake(device_, session_.session_id, std::string(64, 'd')), as_client());
  // The handshake is signed correctly by the right device, so the conflict can come only from the
  // key already stored.
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(server_.get(path("/handshake"), as_viewer()).json()["clientPublicHex"], kClientKey);
}

TEST_F(ChannelEndpoints, HandshakeRefusals) {
  std::string upper_id = session_.session_id;
  std::transform(upper_id.begin(), upper_id.end(), upper_id.begin(), ::toupper);
  // An id without letters would be unchanged in upper case, and the letter-case cases below would
  // then test nothing.
  ASSERT_NE(upper_id, session_.session_id);
  const TestDevice stranger;

  json altered = handshake(device_, session_.session_id, kClientKey);
  std::string signature = altered["signatureHex"];
  // Swaps one hex digit for another, so the signature keeps its form and fails in the verification
  // (403), not in the parsing (400).
  signature[10] = signature[10] == '0' ? '1' : '0';
  altered["signatureHex"] = signature;
  json resigned_key = handshake(device_, session_.session_id, kClientKey);
  resigned_key["ephemeralPublicHex"] = std::string(64, 'e');  // signature covers the old key
  json wrong_nonce = handshake(device_, session_.session_id, kClientKey);
  // The signature still covers the nonce drawn inside handshake().
  wrong_nonce["nonceHex"] = random_hex(16);
  json no_signature = handshake(device_, session_.session_id, kClientKey);
  no_signature.erase("signatureHex");

  struct Case {
    const char* name;
    std::string path;
    json body;
    long status;
  };
  // The statuses separate three kinds of refusal: 400 for a malformed body or one whose session id
  // is not literally the path's, 403 for a proof that does not hold, and 404 for a session that
  // does not exist. Ids are compared with their letter case, so the upper-case id in both places
  // names an unknown session. The stale timestamp lies one hour back (3,600,000 ms).
  const std::vector<Case> cases = {
      {"altered signature", path("/handshake"), altered, 403},
      {"signed text does not match the key", path("/handshake"), resigned_key, 403},
      {"signed text does not match the nonce", path("/handshake"), wrong_nonce, 403},
      {"signed by another device", path("/handshake"),
       handshake(stranger, session_.session_id, kClientKey), 403},
      {"stale timestamp", path("/handshake"),
       handshake(device_, session_.session_id, kClientKey, now_ms() - 3'600'000), 403},
      {"body names another session", path("/handshake"),
       handshake(device_, std::string(36, '0'), kClientKey), 400},
      {"body id differs in letter case", path("/handshake"),
       handshake(device_, upper_id, kClientKey), 400},
      {"path id differs in letter case", "/v1/sessions/" + upper_id + "/handshake",
       handshake(device_, session_.session_id, kClientKey), 400},
      {"both in upper case name no session", "/v1/sessions/" + upper_id + "/handshake",
       handshake(device_, upper_id, kClientKey), 404},
      {"upper-case key digits", path("/handshake"),
       handshake(device_, session_.session_id, std::string(64, 'C')), 400},
      {"short key", path("/handshake"),
       handshake(device_, session_.session_id, std::string(62, 'c')), 400},
      {"missing signature", path("/handshake"), no_signature, 400},
  };
  for (const Case& c : cases) {
    // The client's valid ticket goes with each case, so none of the refusals is about the ticket.
    Reply reply = server_.post(c.path, c.body, as_client());
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
  }
  // A refused handshake must leave no key behind, or the client's real one would later meet a
  // conflict.
  EXPECT_EQ(server_.get(path("/handshake"), as_viewer()).json()["clientPublicHex"], nullptr);
  EXPECT_EQ(server_.get("/v1/sessions/" + std::string(36, '0') + "/handshake", as_viewer()).code(),
            "not_found");
}

TEST_F(ChannelEndpoints, OnlyTheSessionsEndsSpeakAndEachOnlyForItself) {
  // Another session's tickets are as foreign as made-up ones.
  const TestDevice other_device;
  // These tickets are live on the same server, so they are refused for belonging to another
  // session and not for being unknown.
  const OpenedSession other = open_session(server_, other_device, "", json::object());
  // One correctly signed body serves all rows, so the ticket alone decides the handshake's status.
  const std::string handshake_body = handshake(device_, session_.session_id, kClientKey).dump();
  struct Case {
    const char* name;
    std::string authorization;
    long handshake_post, handshake_get, client_post, viewer_post, envelopes_get, event_post;
  };
  // A ticket that is not one of this session's gets 401; one that is, but speaks for the other
  // end, gets 403. Reading and recording events are open to both ends. The rows of the two real
  // ends must stay last: had an earlier refused post been stored, their own post of number 1 would
  // carry other content and fail.
  const std::vector<Case> cases = {
      {"no ticket", "", 401, 401, 401, 401, 401, 401},
      {"made-up ticket", bearer(std::string(64, 'c')), 401, 401, 401, 401, 401, 401},
      {"not a bearer", "Basic " + session_.client_ticket, 401, 401, 401, 401, 401, 401},
      {"empty bearer", "Bearer ", 401, 401, 401, 401, 401, 401},
      {"another session's client", bearer(other.client_ticket), 401, 401, 401, 401, 401, 401},
      {"another session's viewer", bearer(other.viewer_ticket), 401, 401, 401, 401, 401, 401},
      {"the viewer", as_viewer(), 403, 200, 403, 200, 200, 200},
      {"the client", as_client(), 200, 200, 200, 403, 200, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(server_.post(path("/handshake"), handshake_body, c.authorization).status,
              c.handshake_post);
    EXPECT_EQ(server_.get(path("/handshake"), c.authorization).status, c.handshake_get);
    EXPECT_EQ(
        server_.post(path("/envelopes"), envelope("client", 1, ciphertext_for(1)), c.authorization)
            .status,
        c.client_post);
    EXPECT_EQ(
        server_.post(path("/envelopes"), envelope("viewer", 1, ciphertext_for(1)), c.authorization)
            .status,
        c.viewer_post);
    // The query leaves `after` out, which is allowed and reads from the start.
    EXPECT_EQ(server_.get(path("/envelopes?direction=client"), c.authorization).status,
              c.envelopes_get);
    EXPECT_EQ(server_
                  .post(path("/events"), json{{"action", "file.transfer"}, {"detail", ""}},
                        c.authorization)
                  .status,
              c.event_post);
  }
  // The refused posts stored nothing: each end's own number 1 came after them and was
  // taken (other content under a taken number would be refused "reused").
  EXPECT_EQ(seqs_of(get_envelopes("client", 0)), std::vector<std::uint64_t>{1});
  EXPECT_EQ(seqs_of(get_envelopes("viewer", 0)), std::vector<std::uint64_t>{1});
}

TEST_F(ChannelEndpoints, EnvelopesComeBackPerDirectionInAscendingOrder) {
  std::map<std::uint64_t, std::string> sent;
  for (std::uint64_t seq : {7, 2, 9, 1, 4, 3}) {  // posts overtake one another
    sent[seq] = ciphertext_for(seq);
    ASSERT_EQ(post_envelope(envelope("client", seq, sent[seq])).status, 200);
  }
  ASSERT_EQ(post_envelope(envelope("viewer", 1, ciphertext_for(1))).status, 200);

  Reply all = get_envelopes("client", 0);
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(seqs_of(all), (std::vector<std::uint64_t>{1, 2, 3, 4, 7, 9}));
  const json listed = all.json();
  for (const auto& item : listed["envelopes"]) {
    EXPECT_EQ(item["ciphertextHex"], sent[item["seq"]]);
    EXPECT_EQ(item["nonceHex"], std::string(24, '1'));
  }
  // The numbers have gaps, and `after` need not be followed by the next one: after 4 come 7 and 9,
  // and after 9 an empty list.
  EXPECT_EQ(seqs_of(get_envelopes("client", 4)), (std::vector<std::uint64_t>{7, 9}));
  EXPECT_EQ(seqs_of(get_envelopes("client", 9)), std::vector<std::uint64_t>{});
  // The viewer's number 1 stands beside the client's number 1 without either showing up in the
  // other's list.
  EXPECT_EQ(seqs_of(get_envelopes("viewer", 0)), std::vector<std::uint64_t>{1});
  // The largest unsigned value is above any number that can be stored, yet it is a valid `after`
  // and gives an empty list, not an error. The raw text is compared, so the key must be there with
  // an empty array.
  EXPECT_EQ(get_envelopes("client", std::numeric_limits<std::uint64_t>::max()).body,
            R"({"envelopes":[]})");
}

TEST_F(ChannelEndpoints, CappedRepliesStartAtTheLowestNumber) {
  // By count: more small envelopes than one reply holds, posted highest first.
  const std::uint64_t total = kEnvelopesPerReply + 4;
  for (std::uint64_t seq = total + 1; seq >= 2; --seq) {
    ASSERT_EQ(post_envelope(envelope("viewer", seq, ciphertext_for(seq, 16))).status, 200);
  }
  std::vector<std::uint64_t> first = seqs_of(get_envelopes("viewer", 0));
  ASSERT_EQ(first.size(), kEnvelopesPerReply);
  EXPECT_EQ(first.front(), 2U);
  EXPECT_TRUE(std::is_sorted(first.begin(), first.end()));
  // A reader goes on by passing the last number it received. If a capped reply held the newest
  // envelopes instead of the lowest, this step would skip the others for good.
  std::vector<std::uint64_t> rest = seqs_of(get_envelopes("viewer", first.back()));
  EXPECT_EQ(rest, (std::vector<std::uint64_t>{total - 2, total - 1, total, total + 1}));

  // By size: the largest sealed messages, more of them than fit one reply.
  const std::size_t largest = kMaxSealedPlaintext + kTagBytes;
  // Each byte takes two hex digits in the reply, so the division tells how many ciphertexts fit,
  // and the one added allows for a reply that runs past the limit with its last envelope. With a
  // limit of 1000 and 300 digits each, fit is 4, six are posted and the reply must hold fewer than
  // six.
  const std::size_t fit = kEnvelopeReplyBytes / (2 * largest) + 1;
  for (std::uint64_t seq = fit + 2; seq >= 1; --seq) {
    ASSERT_EQ(post_envelope(envelope("client", seq, ciphertext_for(seq, largest))).status, 200);
  }
  std::vector<std::uint64_t> big = seqs_of(get_envelopes("client", 0));
  ASSERT_FALSE(big.empty());
  EXPECT_LT(big.size(), fit + 2);
  // The reply must be the unbroken run from 1, without skipping an envelope to fill the space
  // left.
  for (std::size_t i = 0; i < big.size(); ++i) EXPECT_EQ(big[i], i + 1);
  EXPECT_EQ(seqs_of(get_envelopes("client", big.back())).front(), big.back() + 1);
}

TEST_F(ChannelEndpoints, RepostOfASequenceNumber) {
  const std::string original = ciphertext_for(5);
  ASSERT_EQ(post_envelope(envelope("client", 5, original)).status, 200);

  // The same envelope again (a retry after a lost answer), also with upper-case digits.
  EXPECT_EQ(post_envelope(envelope("client", 5, original)).status, 200);
  // The letter case of the hex digits is not part of the content: the same bytes in upper case
  // count as the same envelope, and the stored text stays as first posted.
  std::string upper = original;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_EQ(post_envelope(envelope("client", 5, upper)).status, 200);
  // The other direction has numbers of its own.
  EXPECT_EQ(post_envelope(envelope("viewer", 5, ciphertext_for(5))).status, 200);

  // Other content under a number that is taken: refused, the first content stays.
  Reply other_bytes = post_envelope(envelope("client", 5, ciphertext_for(5)));
  // ciphertext_for(5) gives the same mark as before but new random bytes, so this is a real
  // difference in content.
  EXPECT_EQ(other_bytes.status, 409);
  EXPECT_EQ(other_bytes.code(), "reused");
  // The nonce belongs to the content as well: the same ciphertext with another nonce is a
  // conflict.
  EXPECT_EQ(post_envelope(envelope("client", 5, original, std::string(24, '2'))).status, 409);
  const json kept = get_envelopes("client", 0).json()["envelopes"];
  ASSERT_EQ(kept.size(), 1U);
  EXPECT_EQ(kept[0]["ciphertextHex"], original);
  EXPECT_EQ(kept[0]["nonceHex"], std::string(24, '1'));
}

TEST_F(ChannelEndpoints, LargestSealedMessageFitsAndLargerIsRefused) {
  const std::size_t largest = kMaxSealedPlaintext + kTagBytes;  // after the nonce
  const std::string biggest = random_hex(largest);
  Reply stored = post_envelope(envelope("client", 2, biggest));
  ASSERT_EQ(stored.status, 200) << stored.body;
  Reply fetched = get_envelopes("client", 0);
  ASSERT_EQ(fetched.status, 200);
  // The largest message must also come back whole, so the size cap on replies may not shut out a
  // single envelope.
  EXPECT_EQ(fetched.json()["envelopes"][0]["ciphertextHex"], biggest);

  // One byte over the limit. The number 3 is free, so the size is the only reason to refuse it.
  EXPECT_EQ(post_envelope(envelope("client", 3, random_hex(largest + 1))).status, 413);
  // A body beyond the route's limit is refused before it is read.
  std::string padded = envelope("client", 4, random_hex(16)).dump();
  // Spaces after the opening brace leave the JSON valid and the envelope small; the length of the
  // body alone is over the limit.
  padded.insert(1, kEnvelopeBodyLimit, ' ');
  // Sent without a ticket, yet the answer is 413 and not 401: the size is judged before the
  // sender.
  EXPECT_EQ(server_.post(path("/envelopes"), padded).status, 413);
  EXPECT_EQ(seqs_of(get_envelopes("client", 0)), std::vector<std::uint64_t>{2});
}

TEST_F(ChannelEndpoints, MalformedEnvelopeRequests) {
  json no_seq = envelope("client", 2, ciphertext_for(2));
  no_seq.erase("seq");
  json text_seq = envelope("client", 2, ciphertext_for(2));
  text_seq["seq"] = "2";
  // Each body departs from a valid envelope in one point. 1 << 63 is one more than the largest
  // signed 64-bit value, and 15 bytes are one short of the 16 that are accepted in
  // CappedRepliesStartAtTheLowestNumber. The negative number is written out by hand because
  // envelope() takes an unsigned one, which would turn -1 into a huge positive value.
  const std::vector<std::pair<const char*, json>> posts = {
      {"seq 0", envelope("client", 0, ciphertext_for(0))},
      {"seq past the signed 64-bit range", envelope("client", 1ULL << 63, ciphertext_for(1))},
      {"negative seq", json{{"ciphertextHex", ciphertext_for(1)},
                            {"direction", "client"},
                            {"nonceHex", std::string(24, '1')},
                            {"seq", -1}}},
      {"missing seq", no_seq},
      {"seq as text", text_seq},
      {"direction in upper case", envelope("Client", 2, ciphertext_for(2))},
      {"unknown direction", envelope("server", 2, ciphertext_for(2))},
      {"short nonce", envelope("client", 2, ciphertext_for(2), std::string(22, '1'))},
      {"nonce not hex", envelope("client", 2, ciphertext_for(2), std::string(24, 'g'))},
      {"shorter than a tag", envelope("client", 2, random_hex(15))},
      {"odd digits", envelope("client", 2, ciphertext_for(2) + "a")},
      {"ciphertext not hex", envelope("client", 2, "zz" + ciphertext_for(2))},
  };
  for (const auto& [name, body] : posts) {
    EXPECT_EQ(post_envelope(body).status, 400) << name;
  }
  // An array has no direction to pick a ticket by, so it is posted directly and without one. The
  // answer is still 400: the form is checked before the ticket.
  EXPECT_EQ(server_.post(path("/envelopes"), std::string("[1,2]")).status, 400);

  // These go without a ticket too and must fail on the query itself: no direction, a sign, a
  // trailing letter, twenty nines (beyond the unsigned 64-bit range) and a direction that does not
  // exist.
  for (const char* query :
       {"?after=0", "?direction=client&after=-1", "?direction=client&after=1x",
        "?direction=client&after=99999999999999999999", "?direction=both&after=0"}) {
    EXPECT_EQ(server_.get(path("/envelopes") + query).status, 400) << query;
  }
  EXPECT_EQ(server_.get(path("/envelopes?direction=client"), as_viewer()).status, 200);
  // An unknown session is reported as such even to a caller without a ticket.
  EXPECT_EQ(
      server_.get("/v1/sessions/" + std::string(36, '0') + "/envelopes?direction=client").code(),
      "not_found");
  EXPECT_EQ(seqs_of(get_envelopes("client", 0)), std::vector<std::uint64_t>{});
}

TEST_F(ChannelEndpoints, EnvelopesGoWhenTheSessionEnds) {
  ASSERT_EQ(post_envelope(envelope("client", 2, ciphertext_for(2))).status, 200);
  ASSERT_EQ(post_envelope(envelope("viewer", 2, ciphertext_for(2))).status, 200);
  ASSERT_EQ(server_.post(path("/end"), json{{"relayTicket", session_.viewer_ticket}}).status, 200);

  // The tickets still belong to the session, so its ends get "expired" and not "unauthorized", for
  // reads, posts and the handshake alike.
  EXPECT_EQ(get_envelopes("client", 0).code(), "expired");
  EXPECT_EQ(post_envelope(envelope("client", 3, ciphertext_for(3))).code(), "expired");
  EXPECT_EQ(server_.get(path("/handshake"), as_viewer()).code(), "expired");
  EXPECT_EQ(server_
                .post(path("/handshake"), handshake(device_, session_.session_id, kClientKey),
                      as_client())
                .code(),
            "expired");

  // The endpoint no longer lists anything for a finished session, so only the database can show
  // that the rows are really gone. It is opened here a second time while the server is running.
  auto storage = open_sqlite_storage(server_.config().db_path);
  ASSERT_TRUE(storage) << storage.error().message;
  for (const char* direction : {"client", "viewer"}) {
    auto left = (*storage)->list_envelopes(session_.session_id, direction, 0, 100, 1 << 20);
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->empty()) << direction;
  }
}

TEST_F(ChannelEndpoints, SweepDropsEnvelopesOfExpiredSessionsOnly) {
  ASSERT_EQ(post_envelope(envelope("client", 2, ciphertext_for(2))).status, 200);
  auto storage = open_sqlite_storage(server_.config().db_path);
  ASSERT_TRUE(storage) << storage.error().message;
  auto& db = **storage;
  // Uses EXPECT and not ASSERT because a failing ASSERT returns without a value, which a lambda
  // returning a count cannot do. A failed read counts as 0.
  auto count = [&] {
    auto left = db.list_envelopes(session_.session_id, "client", 0, 100, 1 << 20);
    EXPECT_TRUE(left);
    return left ? left->size() : 0;
  };

  // The sweep takes the present time as an argument, so the test can move past the session's end
  // without waiting.
  ASSERT_TRUE(db.prune_envelopes(static_cast<std::int64_t>(now_ms())));
  EXPECT_EQ(count(), 1U);  // still open
  // The session was opened before this moment, so now plus the full lifetime, and one millisecond
  // more, is certainly after its expiry.
  const auto after_expiry =
      static_cast<std::int64_t>(now_ms()) + server_.config().session_ttl.count() + 1;
  ASSERT_TRUE(db.prune_envelopes(after_expiry));
  EXPECT_EQ(count(), 0U);
  // Nothing can be stored for an expired session.
  auto late = db.store_envelope(session_.session_id, "client",
                                EnvelopeRecord{3, std::string(24, '1'), ciphertext_for(3)},
                                EnvelopeQuota{100, 1 << 20}, after_expiry);
  ASSERT_TRUE(late);
  // The call itself succeeds and the refusal is its outcome, which keeps an expired session apart
  // from a storage error. Number 3 was never used, so no clash of numbers can be the cause.
  EXPECT_EQ(*late, StoreEnvelopeOutcome::SessionOver);
}

TEST_F(ChannelEndpoints, RestartWithTheSameDatabaseLosesNothing) {
  ASSERT_EQ(server_
                .post(path("/handshake"), handshake(device_, session_.session_id, kClientKey),
                      as_client())
                .status,
            200);
  const std::string first = ciphertext_for(2);
  ASSERT_EQ(post_envelope(envelope("client", 2, first)).status, 200);

  // The first server is stopped before another one opens the same database.
  server_.server().stop();
  Server restarted(server_.config());
  auto port = restarted.start();
  ASSERT_TRUE(port) << port.error().message;
  // The fixture's helpers go through server_, which is stopped now, so the requests below are
  // built by hand for the new server's port.
  const std::string base = "https://127.0.0.1:" + std::to_string(*port) + path("");
  auto get = [&](const std::string& rest) {
    // No body makes this a GET; the posts below pass a pointer to theirs, which is why those
    // bodies are named strings. The tickets date from before the restart and must still be
    // accepted.
    return https_request(base + rest, server_.ca_path(), nullptr, as_viewer());
  };

  EXPECT_EQ(get("/handshake").json(),
            (json{{"clientPublicHex", kClientKey}, {"viewerPublicHex", kViewerKey}}));
  const std::string second = envelope("client", 3, ciphertext_for(3)).dump();
  ASSERT_EQ(https_request(base + "/envelopes", server_.ca_path(), &second, as_client()).status,
            200);
  const json kept = get("/envelopes?direction=client&after=0").json()["envelopes"];
  ASSERT_EQ(kept.size(), 2U);
  EXPECT_EQ(kept[0]["seq"], 2);
  EXPECT_EQ(kept[0]["ciphertextHex"], first);
  EXPECT_EQ(kept[1]["seq"], 3);
  // The number taken before the restart is still taken.
  const std::string clash = envelope("client", 2, ciphertext_for(2)).dump();
  // Number 2 with new random content: the conflict shows that the check works from the database
  // and not from the memory of the stopped server.
  EXPECT_EQ(https_request(base + "/envelopes", server_.ca_path(), &clash, as_client()).status, 409);
}

}  // namespace
}  // namespace ty::server::testing
