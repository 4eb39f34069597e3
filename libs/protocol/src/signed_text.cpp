/*
 * Builds newline-separated texts for presence, decision and handshake, each starting with its own
 * label constant and ending with the timestamp and nonce. The order of the fields is part of the
 * text, so changing it changes the bytes that any signature over it covers.
 */
#include "ty/protocol/signed_text.hpp"

#include <initializer_list>

namespace ty::protocol {
namespace {

std::string join_lines(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (std::string_view line : lines) {
    // Separators go between lines and not after the last. An empty field in the middle keeps its
    // place: "A", "", "B" gives A, a blank line, then B.
    if (!out.empty()) out.push_back('\n');
    out.append(line);
  }
  return out;
}

}  // namespace

std::string presence_signing_string(std::string_view display_id, std::string_view public_key_hex,
                                    std::string_view device_name, std::string_view os_name,
                                    core::u128 timestamp_unix_ms, std::string_view nonce_hex) {
  const std::string time = core::u128_to_string(timestamp_unix_ms);
  return join_lines(
      {kPresenceLabel, display_id, public_key_hex, device_name, os_name, time, nonce_hex});
}

std::string decision_signing_string(std::string_view display_id, std::string_view public_key_hex,
                                    std::string_view request_id, std::string_view decision,
                                    core::u128 timestamp_unix_ms, std::string_view nonce_hex) {
  const std::string time = core::u128_to_string(timestamp_unix_ms);
  // Has seven lines like the presence text, with request_id and decision in place of device_name
  // and os_name.
  return join_lines(
      {kDecisionLabel, display_id, public_key_hex, request_id, decision, time, nonce_hex});
}

std::string handshake_transcript(std::string_view session_id, std::string_view ephemeral_public_hex,
                                 core::u128 timestamp_unix_ms, std::string_view nonce_hex) {
  const std::string time = core::u128_to_string(timestamp_unix_ms);
  return join_lines({kHandshakeLabel, session_id, ephemeral_public_hex, time, nonce_hex});
}

}  // namespace ty::protocol
