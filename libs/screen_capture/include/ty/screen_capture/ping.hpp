#pragma once
// Ping (12 bytes, viewer to client) and pong (20 bytes, back), both tagged
// "TYPG" and told apart by length. Times are Unix milliseconds, big-endian.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace ty::screen_capture {

enum class PingKind : std::uint8_t { Ping, Pong };

struct PingMessage {
  PingKind kind = PingKind::Ping;
  std::uint64_t first = 0;   // the ping's send time (echoed in a pong)
  std::uint64_t second = 0;  // the responder's time; 0 for a ping
};

std::array<std::uint8_t, 12> encode_ping(std::uint64_t sent_at);
std::array<std::uint8_t, 20> encode_pong(std::uint64_t echoed, std::uint64_t responded_at);

// The ping's time when the message is exactly a ping.
[[nodiscard]] std::optional<std::uint64_t> is_ping(std::span<const std::uint8_t> message);

[[nodiscard]] std::optional<PingMessage> parse_ping_or_pong(std::span<const std::uint8_t> message);

}  // namespace ty::screen_capture
