// Seeds for what arrives over a link or from the API server: relay frames and carrier
// records, the direct link's hello and candidate list, sealed payloads, and the API's
// answers as the tests give them.
#include <cstdint>
#include <string>
#include <vector>

#include "fixed_key.hpp"
#include "seeds.hpp"
#include "ty/protocol/carrier.hpp"
#include "ty/protocol/relay_frames.hpp"
#include "ty/session/e2e_crypto.hpp"
#include "ty/transport/candidates.hpp"
#include "ty/transport/rendezvous.hpp"

namespace ty::fuzz {

namespace {

// Builds seeds for the relay_frame, direct_link, envelope and api_body targets, mostly through the
// project's encoders and otherwise from hand-written bytes. An encoder may refuse its arguments,
// so a result is used only after it has been tested, and a refusal just means one seed fewer.
// Relay frames go out three ways: bare, as a carrier record, and joined with the other records in
// one stream. Sealed payloads use the fixed key, session and direction, so that opening them can
// succeed.
std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// Adds the frame's carrier record as a seed of its own and also appends it to `out`, which the
// caller adds later as one seed holding several records in call order. A frame that carrier_record
// refuses leaves both the sink and `out` unchanged.
void add_record(SeedSink& sink, std::string_view target, std::vector<std::uint8_t>& out,
                std::span<const std::uint8_t> frame) {
  auto record = protocol::carrier_record(frame);
  if (!record) return;
  out.insert(out.end(), record->begin(), record->end());
  sink.add(target, *record);
}

}  // namespace

void link_seeds(SeedSink& sink) {
  using protocol::Role;
  const std::vector<std::uint8_t> payload = {1, 2, 3, 0, 255};
  std::vector<std::vector<std::uint8_t>> frames;
  for (auto join :
       {protocol::encode_relay_join(Role::Client, "s", "t"),
        protocol::encode_relay_join(Role::Viewer, std::string(64, 'x'), std::string(200, 'y')),
        protocol::encode_relay_join(Role::Viewer, "fuzz-session", "")}) {
    if (join) frames.push_back(*join);
  }
  // Covers both ends of the sequence range, 0 and UINT64_MAX, an empty payload, and one of 300
  // bytes, whose length no longer fits in one byte.
  for (auto item :
       {protocol::encode_relay_data(Role::Client, 0, {}),
        protocol::encode_relay_data(Role::Viewer, 7, payload),
        protocol::encode_relay_data(Role::Client, UINT64_MAX, std::vector<std::uint8_t>(300, 9))}) {
    if (item) frames.push_back(*item);
  }
  for (std::uint8_t status = 0; status <= 5; ++status) {
    frames.push_back({'R', 'R', 'A', '1', status});
  }
  frames.push_back(bytes_of("RRJ1\x03\x01s\x00"));
  frames.push_back(
      bytes_of("RRD1\x01\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x05"
               "ab"));
  std::vector<std::uint8_t> stream;
  for (const auto& frame : frames) {
    sink.add("relay_frame", frame);
    add_record(sink, "relay_frame", stream, frame);
  }
  sink.add("relay_frame", stream);
  // Zero in whichever byte order it is read; the relay_frame target accepts an announced length
  // only from 1 up.
  sink.add("relay_frame", std::vector<std::uint8_t>{0, 0, 0, 0});
  sink.add("relay_frame", std::vector<std::uint8_t>{0, 0x06, 0x1A, 0xC1});

  std::vector<std::uint8_t> link;
  for (std::uint8_t role : {1, 2, 7}) {
    if (auto hello = transport::encode_hello(role, "fuzz-session")) {
      sink.add("direct_link", *hello);
      // Only one hello joins the stream, ahead of the candidate message appended below, so `link`
      // reads as a single exchange.
      if (role == 1) add_record(sink, "direct_link", link, *hello);
    }
  }
  transport::CandidateBundle bundle{
      "fuzz-session",
      "viewer",
      {{"192.168.1.20", 40123, transport::CandidateKind::Host},
       {"203.0.113.9", 1, transport::CandidateKind::ServerReflexive}}};
  if (auto message = transport::encode_candidate_bundle(bundle)) {
    sink.add("direct_link", *message);
    add_record(sink, "direct_link", link, *message);
  }
  if (auto empty = transport::encode_candidate_bundle({"s", "client", {}}))
    sink.add("direct_link", *empty);
  sink.add("direct_link", link);
  // Written by hand to give the reader a port above 65535, the largest a port number can be.
  sink.add("direct_link",
           "TYC1{\"sessionId\":\"s\",\"role\":\"viewer\",\"candidates\":[{\"host\":\"1.2.3.4\","
           "\"port\":70000}]}");

  // Sealed payloads: eight bytes of sequence number, then the payload of the frame.
  const std::span<const std::uint8_t> key(kFixedSessionKey);
  for (std::uint64_t seq : {2ULL, 3ULL, 1ULL << 40}) {
    std::vector<std::uint8_t> head;
    // Most significant byte first: 1 << 40 becomes 00 00 01 00 00 00 00 00. That number also shows
    // whether the upper 32 bits survive.
    for (int shift = 56; shift >= 0; shift -= 8)
      head.push_back(static_cast<std::uint8_t>(seq >> shift));
    auto plain = bytes_of("channel-ready");
    if (auto sealed = session::seal_envelope(key, kFixedSessionId, kFixedDirection, seq, plain)) {
      // A copy, because `head` is needed again for the two text forms below.
      auto seed = head;
      seed.insert(seed.end(), sealed->begin(), sealed->end());
      sink.add("envelope", seed);
    }
    if (auto wire = session::seal_envelope_hex(key, kFixedSessionId, kFixedDirection, seq, plain)) {
      // The sequence number stands in the text as well as in the eight leading bytes, and both
      // must be the one the payload was sealed with.
      const std::string json = "{\"seq\":" + std::to_string(seq) + ",\"nonceHex\":\"" +
                               wire->nonce_hex + "\",\"ciphertextHex\":\"" + wire->ciphertext_hex +
                               "\"}";
      auto seed = head;
      seed.insert(seed.end(), json.begin(), json.end());
      sink.add("envelope", seed);
      // The same three values by position, for a reader that takes an array in place of an object.
      const std::string array = "[" + std::to_string(seq) + ",\"" + wire->nonce_hex + "\",\"" +
                                wire->ciphertext_hex + "\"]";
      seed = head;
      seed.insert(seed.end(), array.begin(), array.end());
      sink.add("envelope", seed);
    }
  }
  // A constant secret keeps the public key, and so the seeds, the same from run to run.
  const auto peer = session::EphemeralKey::from_secret({9, 9, 9});
  sink.add("envelope", "\0\0\0\0\0\0\0\x02" + peer.public_hex());
  // The explicit length 8 keeps the leading zero bytes, at which a plain C string would end. The
  // space and line feed around the key give the reader white space to deal with.
  sink.add("envelope", std::string("\0\0\0\0\0\0\0\x02", 8) + " " + peer.public_hex() + "\n");

  // Besides complete answers, the list has missing members, nulls, a number where an identifier is
  // text, "found" given twice, an expiry of 2^128 - 1, and text after the closing brace.
  for (
      const char* text :
      {"{}",
       R"({"request":null})",
       R"({"request":{"requestId":"x","viewerLabel":"y"}})",
       R"({"request":{"requestId":"x","viewerLabel":"y","createdUnixMs":5},"z":1})",
       R"({"found":false})",
       R"({"found":true,"found":false})",
       R"({"found":true,"status":"accepted","sessionToken":"t"})",
       R"({"requestId":"r","claimSecret":"c"})",
       R"({"requestId":"r","remoteDesktopReady":false})",
       R"({"requestId":"r","claimSecret":"c","remoteDesktopReady":true})",
       R"({"token":"abc"})",
       R"({"permissions":{}})",
       R"({"permissions":{"mouse":true}})",
       R"({"permissions":{"screen":null}})",
       R"({"sessionId":5})",
       R"({"sessionId":"s","relayTicket":"t","expiresUnixMs":340282366920938463463374607431768211455,"permissions":{"screen":true,"chat":true}})",
       R"({"session":{"sessionId":"s","expiresUnixMs":5,"permissions":{"chat":true}}})",
       R"({"session":{"sessionId":"s","expiresUnixMs":5,"permissions":{}},"relayTicket":"t"})",
       R"({"relayTicket":"t"})",
       R"({"found":true,"session":{"open":true}})",
       R"({"found":true,"session":{}})",
       R"({"code":"busy"})",
       R"({"code":null})",
       R"({"code":"reused"} x)",
       R"({"clientPublicHex":"aa","viewerPublicHex":null})",
       R"({"envelopes":[{"seq":2,"nonceHex":"00","ciphertextHex":"11"}]})",
       R"([{"seq":2,"nonceHex":"00","ciphertextHex":"11"},{"seq":3,"nonceHex":"","ciphertextHex":""}])"}) {
    sink.add("api_body", text);
  }
}

}  // namespace ty::fuzz
