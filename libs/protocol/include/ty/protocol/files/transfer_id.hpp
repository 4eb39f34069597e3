#pragma once
// Transfer identifiers: random version-4 UUIDs that name a file transfer or a
// folder-listing request. Written as 36 lower-case characters (8-4-4-4-12);
// read in any of the four usual forms, hex digits in either case:
//   0f9c2b1a6d3e4f5a8b7c9d0e1f2a3b4c                    (32 digits)
//   0f9c2b1a-6d3e-4f5a-8b7c-9d0e1f2a3b4c                (canonical)
//   {0f9c2b1a-6d3e-4f5a-8b7c-9d0e1f2a3b4c}              (braces)
//   urn:uuid:0f9c2b1a-6d3e-4f5a-8b7c-9d0e1f2a3b4c       (URN)
// Version and variant bits are not checked when reading.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ty::protocol::files {

using TransferIdBytes = std::array<std::uint8_t, 16>;

// The 16 bytes of an identifier text (byte 0 is the first digit pair), or
// nothing when the text is in none of the accepted forms.
[[nodiscard]] std::optional<TransferIdBytes> parse_transfer_id(std::string_view text);

// True when `text` reads as an identifier.
[[nodiscard]] bool is_valid_transfer_id(std::string_view text);

// The canonical hyphenated lower-case text of 16 bytes.
std::string format_transfer_id(const TransferIdBytes& bytes);

// A version-4 identifier made from 16 random bytes: the version and variant
// bits are set, the rest kept. The caller draws the bytes from the system's
// random source.
std::string transfer_id_from_random(TransferIdBytes random);

}  // namespace ty::protocol::files
