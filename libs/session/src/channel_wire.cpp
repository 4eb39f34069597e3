// The JSON bodies of the handshake and envelope endpoints, through their body
// tables.
#include "ty/protocol/api/body_reader.hpp"
#include "ty/protocol/api/body_writer.hpp"
#include "ty/session/channel.hpp"

namespace ty::session {
namespace {

namespace api_body = ty::protocol::api;

}  // namespace

std::string handshake_request_json(const HandshakeRequest& request) {
  return api_body::write_body(request);
}

std::string envelope_request_json(std::string_view direction, const WireEnvelope& envelope) {
  // Views of the envelope: its hex is written once, straight into the body.
  return api_body::write_body(api_body::EnvelopeRequest{envelope.ciphertext_hex, direction,
                                                        envelope.nonce_hex, envelope.seq});
}

std::optional<HandshakeBody> read_handshake_body(std::string_view text) {
  auto body = api_body::read_body<HandshakeBody>(text);
  if (!body) return std::nullopt;
  return std::move(*body);
}

std::optional<std::vector<WireEnvelope>> read_envelope_list(std::string_view text) {
  auto body = api_body::read_body<api_body::EnvelopeList>(text);
  if (!body) return std::nullopt;
  return std::move(body->envelopes);
}

}  // namespace ty::session
