#pragma once
// The signed presence members that inbox polls, presence registrations and
// permission updates carry (each body a table of its own in
// ty/protocol/api), and what the proof check takes from them.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "api.hpp"
#include "ty/protocol/signed_text.hpp"

namespace ty::server {

// The text the record's signature covers, rebuilt from the members as sent.
template <class Presence>
std::string presence_signed_text(const Presence& body) {
  return ty::protocol::presence_signing_string(body.display_id, body.public_key_hex,
                                               body.device_name, body.os_name,
                                               body.timestamp_unix_ms, body.nonce_hex);
}

// The signed members, moved out of the body (its names stay). The body's table
// keeps the time within 64 bits.
template <class Presence>
SignedClaim presence_claim(Presence& body) {
  return SignedClaim{std::move(body.display_id), std::move(body.public_key_hex),
                     static_cast<std::uint64_t>(body.timestamp_unix_ms), std::move(body.nonce_hex),
                     std::move(body.signature_hex)};
}

// Free text as stored and logged: control characters dropped, at most `limit`
// characters, white space trimmed at both ends.
std::string clean_free_text(std::string_view text, std::size_t limit);

}  // namespace ty::server
