// The JSON bodies of the handshake and envelope endpoints.
#include <nlohmann/json.hpp>

#include "ty/core/json_text.hpp"
#include "ty/core/strict_json.hpp"
#include "ty/session/channel.hpp"

namespace ty::session {
namespace {

namespace json = core::json;

std::string json_string(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

}  // namespace

std::string handshake_request_json(const HandshakeRequest& request) {
  std::string body = "{\"sessionId\":" + json_string(request.session_id);
  body += ",\"ephemeralPublicHex\":" + json_string(request.ephemeral_public_hex);
  body += ",\"timestampUnixMs\":" + core::u128_to_string(request.timestamp_unix_ms);
  body += ",\"nonceHex\":" + json_string(request.nonce_hex);
  body += ",\"signatureHex\":" + json_string(request.signature_hex);
  body += "}";
  return body;
}

std::string envelope_request_json(std::string_view direction, const WireEnvelope& envelope) {
  std::string body;
  body.reserve(envelope.ciphertext_hex.size() + envelope.nonce_hex.size() + 96);
  body += "{\"ciphertextHex\":";
  json::append_string(body, envelope.ciphertext_hex);
  body += ",\"direction\":";
  json::append_string(body, direction);
  body += ",\"nonceHex\":";
  json::append_string(body, envelope.nonce_hex);
  body += ",\"seq\":" + std::to_string(envelope.seq);
  body += "}";
  return body;
}

std::optional<HandshakeBody> read_handshake_body(std::string_view text) {
  auto root = json::parse(text);
  if (!root) return std::nullopt;
  auto record = root->record("struct HandshakeBody", {"clientPublicHex", "viewerPublicHex"});
  if (!record) return std::nullopt;
  auto client = record->nullable<std::string>("clientPublicHex");
  auto viewer = record->nullable<std::string>("viewerPublicHex");
  if (!client || !viewer) return std::nullopt;
  return HandshakeBody{std::move(*client), std::move(*viewer)};
}

std::optional<std::vector<WireEnvelope>> read_envelope_list(std::string_view text) {
  auto root = json::parse(text);
  if (!root) return std::nullopt;
  auto record = root->record("struct EnvelopeList", {"envelopes"});
  if (!record) return std::nullopt;
  auto items = record->required_array("envelopes");
  if (!items) return std::nullopt;
  std::vector<WireEnvelope> envelopes;
  envelopes.reserve(items->size());
  for (const json::Value& item : *items) {
    auto envelope = item.record("struct WireEnvelope", {"seq", "nonceHex", "ciphertextHex"});
    if (!envelope) return std::nullopt;
    auto seq = envelope->required<std::uint64_t>("seq");
    auto nonce = envelope->required<std::string>("nonceHex");
    auto ciphertext = envelope->required<std::string>("ciphertextHex");
    if (!seq || !nonce || !ciphertext) return std::nullopt;
    envelopes.push_back(WireEnvelope{*seq, std::move(*nonce), std::move(*ciphertext)});
  }
  return envelopes;
}

}  // namespace ty::session
