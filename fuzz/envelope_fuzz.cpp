// Sealed session messages as they arrive on a relay or direct link: the payload of a
// data frame, either the sealed bytes or the JSON envelope, opened with the session key.
// Whatever opens must have been sealed with that key: sealing the plaintext again
// under the same sequence number opens to it too. Peer keys from the handshake body
// are read, and a session key is made from each that reads.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "fixed_key.hpp"
#include "fuzz_check.hpp"
#include "ty/session/e2e_crypto.hpp"
#include "ty/session/relay_link.hpp"

namespace session = ty::session;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t seq = 0;
  for (std::size_t i = 0; i < 8; ++i) seq = (seq << 8) | data[i];
  const std::span<const std::uint8_t> payload(data + 8, size - 8);
  const std::span<const std::uint8_t> key(ty::fuzz::kFixedSessionKey);

  if (auto plain = session::open_relay_payload(key, ty::fuzz::kFixedSessionId,
                                               ty::fuzz::kFixedDirection, seq, payload)) {
    auto sealed = session::seal_envelope(key, ty::fuzz::kFixedSessionId, ty::fuzz::kFixedDirection,
                                         seq, *plain);
    TY_FUZZ_CHECK(sealed.has_value());
    auto again = session::open_envelope(key, ty::fuzz::kFixedSessionId, ty::fuzz::kFixedDirection,
                                        seq, *sealed);
    TY_FUZZ_CHECK(again.has_value() && *again == *plain);
  }
  if (auto wire = session::split_sealed_hex(seq, payload)) {
    TY_FUZZ_CHECK(wire->seq == seq);
    (void)session::open_envelope_hex(key, ty::fuzz::kFixedSessionId, ty::fuzz::kFixedDirection,
                                     *wire);
  }

  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  if (session::parse_public_key_hex(text)) {
    const auto own = session::EphemeralKey::from_secret(ty::fuzz::kFixedSessionKey);
    (void)session::derive_session_key(own, text,
                                      payload.first(std::min<std::size_t>(payload.size(), 16)));
  }
  return 0;
}
