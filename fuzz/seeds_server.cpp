// Seeds for the API server: one request for each endpoint, the signed ones signed by the
// fixed device key at the fuzz target's fixed instant. A seed is the endpoint's index,
// the path segment, a line feed and the body. Seeds for the relay's WebSocket frames: a
// byte that picks the largest message, then frames as a client sends them.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixed_key.hpp"
#include "seeds.hpp"
#include "server_api_routes.hpp"
#include "ty/core/hex.hpp"
#include "ty/protocol/display_id.hpp"
#include "ty/protocol/signed_text.hpp"
#include "ws_frames.hpp"

namespace ty::fuzz {

namespace {

namespace ws = ty::server::ws;

// Produces the server_api and ws_frames seeds. For a request, method and path pattern are looked
// up as a route index that becomes the seed's first byte, so the index follows the route table.
// Signed bodies are put together from one key, one instant and a running nonce, and the text that
// is signed uses the same values as the JSON fields. For WebSocket seeds, a string starts with the
// size byte and client frames are appended to it in sending order.
void add_request(SeedSink& sink, std::string_view method, std::string_view pattern,
                 std::string_view segment, const std::string& body) {
  std::string seed(1, static_cast<char>(route_index(method, pattern)));
  seed += segment;
  seed += '\n';
  seed += body;
  sink.add("server_api", seed);
}

// A frame as a client sends it: masked, the length in its shortest form, `fin` as given.
void add_client_frame(std::string& stream, ws::Opcode opcode, bool fin, std::string_view payload,
                      std::size_t announced) {
  // The head is made from `announced`, not from the payload's size, so a frame can promise more
  // bytes than follow it.
  const auto head = ws::server_head(opcode, announced);
  std::string bytes(head.span().begin(), head.span().end());
  // The top bit of the first byte is FIN; clearing it leaves the opcode as it is and marks a
  // fragment with more to come.
  if (!fin) bytes[0] = static_cast<char>(bytes[0] & 0x7F);
  // The top bit of the second byte says that a mask follows, which the protocol demands of
  // clients. The length below it is kept: 5 becomes 0x85.
  bytes[1] = static_cast<char>(bytes[1] | 0x80);
  const std::array<std::uint8_t, 4> mask{0x5A, 0x0F, 0xC3, 0x81};
  bytes.append(mask.begin(), mask.end());
  // A copy, since unmask works in place. With the mask above, 'h' (0x68) is sent as 0x68 ^ 0x5A =
  // 0x32.
  std::vector<std::uint8_t> masked(payload.begin(), payload.end());
  ws::unmask(masked, mask, 0);  // masking and unmasking are the same XOR
  bytes.append(masked.begin(), masked.end());
  stream += bytes;
}

void add_client_frame(std::string& stream, ws::Opcode opcode, bool fin, std::string_view payload) {
  add_client_frame(stream, opcode, fin, payload, payload.size());
}

// The first byte of a stream of client frames: the largest message is 1 << (byte % 40).
std::string largest_message(unsigned exponent) {
  return std::string(1, static_cast<char>(exponent));
}

void ws_frame_seeds(SeedSink& sink) {
  using ws::Opcode;
  // Exponent 20 allows messages of up to 1 << 20 = 1048576 bytes, far more than these frames
  // carry.
  std::string one = largest_message(20);
  add_client_frame(one, Opcode::Binary, true, "hello");
  sink.add("ws_frames", one);

  std::string fragments = largest_message(20);
  // 200 bytes exceed the 125 that fit in the short length field, so this head uses the 16-bit
  // form.
  add_client_frame(fragments, Opcode::Binary, false, std::string(200, 'x'));
  // Control frames may come between the fragments of a message; the 200 bytes before and the 10
  // after still form one message of 210.
  add_client_frame(fragments, Opcode::Ping, true, "ping");
  add_client_frame(fragments, Opcode::Continuation, true, "0123456789");
  // 0x03E8 is close code 1000, normal closure, followed by the reason. The literal is split
  // because b and e are hex digits that \xE8 would take in.
  add_client_frame(fragments, Opcode::Close, true,
                   "\x03\xE8"
                   "bye");
  sink.add("ws_frames", fragments);

  std::string text = largest_message(20);
  // The fragments cut two characters apart: C3 | A9 and E2 82 | AC. No fragment is valid UTF-8
  // alone, only the joined text is, so a check has to carry its state from frame to frame.
  add_client_frame(text, Opcode::Text, false, "caf\xC3");
  add_client_frame(text, Opcode::Pong, true, "");
  add_client_frame(text, Opcode::Continuation, false, "\xA9 \xE2\x82");
  add_client_frame(text, Opcode::Continuation, true, "\xAC");
  add_client_frame(text, Opcode::Close, true, "");
  sink.add("ws_frames", text);

  std::string long_frame = largest_message(20);
  // 70000 needs the 64-bit length form, and the stream ends after 100 of the announced bytes, in
  // the middle of the payload.
  add_client_frame(long_frame, Opcode::Binary, true, std::string(100, 'y'), 70000);
  sink.add("ws_frames", long_frame);

  std::string too_big = largest_message(3);
  // The limit is 1 << 3 = 8 bytes. The fragments of 4 and 5 each fit, but together they make 9, so
  // only a running total finds the excess.
  add_client_frame(too_big, Opcode::Binary, false, "1234");
  add_client_frame(too_big, Opcode::Continuation, true, "56789");
  sink.add("ws_frames", too_big);

  std::string bad_close = largest_message(20);
  // 0x03ED is 1005, a code the protocol reserves and forbids in a close frame.
  add_client_frame(bad_close, Opcode::Close, true, "\x03\xED");
  sink.add("ws_frames", bad_close);
}

}  // namespace

void server_seeds(SeedSink& sink) {
  ws_frame_seeds(sink);
  const auto key = fixed_signing_key();
  const std::string public_hex = core::encode_hex(key.verifying_key());
  const std::string display_id = protocol::derive_display_id(key.verifying_key());
  const auto now = static_cast<std::uint64_t>(kFixedNowMs);
  int nonce_count = 0;
  // Gives a different nonce at each call: 32 characters, zeros with the decimal count at the right
  // end. For count 12 the last two characters are replaced, from position 30.
  auto nonce = [&] {
    std::string text(32, '0');
    const std::string count = std::to_string(++nonce_count);
    text.replace(text.size() - count.size(), count.size(), count);
    return text;
  };
  auto presence = [&] {
    // Taken once and used twice, in the signed text and in the body; a second call would give
    // another nonce and the signature would not match.
    const std::string nonce_hex = nonce();
    const auto text = protocol::presence_signing_string(display_id, public_hex, "fuzz desk",
                                                        "linux", now, nonce_hex);
    return nlohmann::json{{"displayId", display_id},
                          {"publicKeyHex", public_hex},
                          {"deviceName", "fuzz desk"},
                          {"osName", "linux"},
                          {"timestampUnixMs", now},
                          {"nonceHex", nonce_hex},
                          {"signatureHex", core::encode_hex(key.sign(text))}};
  };

  auto with_version = presence();
  // Added after signing, as the signed text has no place for a version.
  with_version["appVersion"] = "1.2.3";
  add_request(sink, "POST", "/v1/devices/presence", "", with_version.dump());
  add_request(sink, "POST", "/v1/devices/presence", "", presence().dump());
  add_request(sink, "POST", "/v1/devices/lookup", "",
              nlohmann::json{{"displayId", display_id}}.dump());
  add_request(sink, "POST", "/v1/signaling/inbox", "", presence().dump());
  add_request(
      sink, "POST", "/v1/signaling/requests", "",
      nlohmann::json{{"displayId", display_id}, {"viewerLabel", "Operator"}, {"operatorToken", "t"}}
          .dump());
  add_request(sink, "GET", "/v1/signaling/requests/{}",
              "0123456789abcdef0123456789abcdef?claim=abc", "");
  // The decision is part of the signed text, so each one needs its own signature, and each takes a
  // fresh nonce.
  for (const char* decision : {"accept", "reject", "disconnect"}) {
    const std::string request_id = "0123456789abcdef0123456789abcdef";
    const std::string nonce_hex = nonce();
    const auto text = protocol::decision_signing_string(display_id, public_hex, request_id,
                                                        decision, now, nonce_hex);
    add_request(sink, "POST", "/v1/signaling/respond", "",
                nlohmann::json{{"decision", decision},
                               {"displayId", display_id},
                               {"publicKeyHex", public_hex},
                               {"requestId", request_id},
                               {"timestampUnixMs", now},
                               {"nonceHex", nonce_hex},
                               {"signatureHex", core::encode_hex(key.sign(text))},
                               {"permissions", {{"screen", true}, {"mouse", true}, {"chat", true}}}}
                    .dump());
  }
  add_request(sink, "POST", "/v1/auth/login", "", R"({"username":"operator","password":"secret"})");
  add_request(sink, "POST", "/v1/sessions/redeem", "",
              R"({"requestId":"0123456789abcdef0123456789abcdef","token":"t","viewerPublicHex":")" +
                  std::string(64, 'a') + "\"}");
  const std::string session = "fedcba9876543210fedcba9876543210";
  add_request(sink, "GET", "/v1/sessions/{}", session, "");
  // The signed presence body serves again here, with the wanted permissions added to it.
  auto permissions = presence();
  permissions["permissions"] = {{"screen", true}, {"files", false}};
  add_request(sink, "POST", "/v1/sessions/{}/permissions", session, permissions.dump());
  add_request(sink, "POST", "/v1/sessions/{}/events", session,
              R"({"action":"file","detail":"a.txt"})");
  add_request(sink, "POST", "/v1/sessions/{}/end", session, R"({"relayTicket":"t"})");
  {
    const std::string nonce_hex = nonce();
    const std::string ephemeral(64, 'b');
    // The session signed here is also the one in the path segment and the body, so all three
    // agree.
    const auto text = protocol::handshake_transcript(session, ephemeral, now, nonce_hex);
    add_request(sink, "POST", "/v1/sessions/{}/handshake", session,
                nlohmann::json{{"sessionId", session},
                               {"ephemeralPublicHex", ephemeral},
                               {"timestampUnixMs", now},
                               {"nonceHex", nonce_hex},
                               {"signatureHex", core::encode_hex(key.sign(text))}}
                    .dump());
  }
  // Same path as the request before it; only the method leads route_index to another endpoint.
  add_request(sink, "GET", "/v1/sessions/{}/handshake", session, "");
  add_request(
      sink, "POST", "/v1/sessions/{}/envelopes", session,
      R"({"seq":2,"direction":"client","nonceHex":"000102030405060708090a0b","ciphertextHex":"00112233445566778899aabbccddeeff"})");
  // The query travels in the segment, which add_request writes unchanged before the line feed.
  add_request(sink, "GET", "/v1/sessions/{}/envelopes", session + "?direction=viewer&after=1", "");
}

}  // namespace ty::fuzz
