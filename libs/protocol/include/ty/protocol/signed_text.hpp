#pragma once
// The texts that a device signs with its key. Each is a label line followed by
// the values exactly as sent, joined by single line feeds with none at the
// end, so that whoever holds the body can rebuild the text and check it.
#include <string>
#include <string_view>

#include "ty/core/time.hpp"

namespace ty::protocol {

inline constexpr std::string_view kPresenceLabel = "tessary-presence-v1";
inline constexpr std::string_view kDecisionLabel = "tessary-signal-v1";
inline constexpr std::string_view kHandshakeLabel = "tessary-e2e-handshake-v1";

// The seven lines of a presence record.
std::string presence_signing_string(std::string_view display_id, std::string_view public_key_hex,
                                    std::string_view device_name, std::string_view os_name,
                                    core::u128 timestamp_unix_ms, std::string_view nonce_hex);

// The seven lines of a signed accept, reject or disconnect decision.
std::string decision_signing_string(std::string_view display_id, std::string_view public_key_hex,
                                    std::string_view request_id, std::string_view decision,
                                    core::u128 timestamp_unix_ms, std::string_view nonce_hex);

// The five lines the client signs when it publishes its ephemeral session key.
std::string handshake_transcript(std::string_view session_id, std::string_view ephemeral_public_hex,
                                 core::u128 timestamp_unix_ms, std::string_view nonce_hex);

}  // namespace ty::protocol
