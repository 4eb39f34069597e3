#include "ty/screen_capture/ping.hpp"

#include <cstring>

#include "byte_order.hpp"

namespace ty::screen_capture {
namespace {

bool tagged(std::span<const std::uint8_t> message) {
  return message.size() >= 4 && std::memcmp(message.data(), "TYPG", 4) == 0;
}

}  // namespace

std::array<std::uint8_t, 12> encode_ping(std::uint64_t sent_at) {
  std::array<std::uint8_t, 12> out{'T', 'Y', 'P', 'G'};
  put_be<std::uint64_t>(out.data() + 4, sent_at);
  return out;
}

std::array<std::uint8_t, 20> encode_pong(std::uint64_t echoed, std::uint64_t responded_at) {
  std::array<std::uint8_t, 20> out{'T', 'Y', 'P', 'G'};
  put_be<std::uint64_t>(out.data() + 4, echoed);
  put_be<std::uint64_t>(out.data() + 12, responded_at);
  return out;
}

std::optional<std::uint64_t> is_ping(std::span<const std::uint8_t> message) {
  if (message.size() != 12 || !tagged(message)) return std::nullopt;
  return get_be<std::uint64_t>(message.data() + 4);
}

std::optional<PingMessage> parse_ping_or_pong(std::span<const std::uint8_t> message) {
  if (!tagged(message)) return std::nullopt;
  if (message.size() == 20) {
    return PingMessage{PingKind::Pong, get_be<std::uint64_t>(message.data() + 4),
                       get_be<std::uint64_t>(message.data() + 12)};
  }
  if (message.size() == 12) {
    return PingMessage{PingKind::Ping, get_be<std::uint64_t>(message.data() + 4), 0};
  }
  return std::nullopt;
}

}  // namespace ty::screen_capture
