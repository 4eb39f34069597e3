#pragma once
// The nine-digit display ID that people read aloud to reach a device, and the
// short fingerprints shown for keys and tokens.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ty::protocol {

inline constexpr std::string_view kDisplayIdLabel = "tessary-display-id-v1";

// SHA-256 over the label and the 32-byte verifying key; the first eight digest
// bytes (big-endian) mod 900000000 plus 100000000: always nine digits, no leading 0.
std::string derive_display_id(std::span<const std::uint8_t, 32> verifying_key);

// True for exactly nine ASCII digits whose first is not "0" (the stored form).
[[nodiscard]] bool is_stored_display_id(std::string_view text);

// "123 456 789" for nine ASCII digits; any other text comes back unchanged.
std::string format_display_id(std::string_view text);

// Keeps the ASCII digits of typed text; accepted only as nine digits not starting with 0.
[[nodiscard]] std::optional<std::string> normalize_display_id(std::string_view text);

// 16 lower-case hex digits: the first eight bytes of SHA-256 of the 32 bytes.
std::string fingerprint_hex(std::span<const std::uint8_t, 32> bytes);

}  // namespace ty::protocol
