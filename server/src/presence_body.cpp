#include "presence_body.hpp"

#include "ty/protocol/signed_text.hpp"
#include "ty/core/text.hpp"

namespace ty::server {

std::optional<PresenceBody> read_presence_body(const json::ObjectReader& object) {
  auto display_id = object.required<std::string>("displayId");
  auto public_key = object.required<std::string>("publicKeyHex");
  auto device_name = object.required<std::string>("deviceName");
  auto os_name = object.required<std::string>("osName");
  auto timestamp = object.required<std::uint64_t>("timestampUnixMs");
  auto nonce = object.required<std::string>("nonceHex");
  auto signature = object.required<std::string>("signatureHex");
  if (!display_id || !public_key || !device_name || !os_name || !timestamp || !nonce ||
      !signature) {
    return std::nullopt;
  }
  return PresenceBody{SignedClaim{std::move(*display_id), std::move(*public_key), *timestamp,
                                  std::move(*nonce), std::move(*signature)},
                      std::move(*device_name), std::move(*os_name)};
}

std::string presence_signed_text(const PresenceBody& body) {
  return ty::protocol::presence_signing_string(body.claim.display_id, body.claim.public_key_hex,
                                               body.device_name, body.os_name,
                                               body.claim.timestamp_ms, body.claim.nonce_hex);
}

std::string clean_free_text(std::string_view text, std::size_t limit) {
  return std::string(core::trim_white_space(core::clean_chars(text, limit)));
}

}  // namespace ty::server
