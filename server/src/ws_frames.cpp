/*
 * Parses the heads of client WebSocket frames, builds server heads and close payloads, and checks
 * close codes, UTF-8 text and the order and size of message fragments. The free functions keep no
 * state, whereas Utf8Check and MessageRules carry theirs from one call to the next. An incomplete
 * head is reported with the byte count needed to go on, and a broken rule with the close code to
 * answer.
 */
#include "ws_frames.hpp"

#include <cstring>

#include "ty/core/text.hpp"

namespace ty::server::ws {

namespace {

constexpr std::uint8_t kFin = 0x80;
constexpr std::uint8_t kReservedBits = 0x70;
constexpr std::uint8_t kOpcodeBits = 0x0F;
constexpr std::uint8_t kMaskBit = 0x80;
constexpr std::uint8_t kLengthBits = 0x7F;
constexpr std::uint8_t kLength16 = 126;
constexpr std::uint8_t kLength64 = 127;

// Opcodes 3 to 7 and 11 to 15 are reserved by the protocol and give nullopt, so the cast only ever
// makes a known Opcode.
std::optional<Opcode> known_opcode(std::uint8_t bits) {
  switch (bits) {
    case 0:
    case 1:
    case 2:
    case 8:
    case 9:
    case 10:
      return static_cast<Opcode>(bits);
    default:
      return std::nullopt;
  }
}

std::uint64_t read_big_endian(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (const std::uint8_t byte : bytes) value = (value << 8) | byte;
  return value;
}

HeadRead fault(CloseCode code) {
  HeadRead read;
  read.status = HeadRead::Status::Fault;
  read.fault = code;
  return read;
}

}  // namespace

bool is_control(Opcode opcode) {
  return static_cast<std::uint8_t>(opcode) >= 8;
}

// Call again with more bytes while the result asks for them in need. That may take two rounds: the
// first two bytes tell how long the whole head is, for example 2 + 2 + 4 = 8 for a masked frame
// with a 16-bit length.
HeadRead read_client_head(std::span<const std::uint8_t> bytes) {
  HeadRead read;
  if (bytes.size() < 2) {
    read.need = 2;
    return read;
  }
  const std::uint8_t length_bits = bytes[1] & kLengthBits;
  const bool masked = (bytes[1] & kMaskBit) != 0;
  const std::size_t length_size = length_bits == kLength16 ? 2 : length_bits == kLength64 ? 8 : 0;
  // An unmasked head is judged without the mask it lacks.
  const std::size_t head_size = 2 + length_size + (masked ? 4 : 0);
  if (bytes.size() < head_size) {
    read.need = head_size;
    return read;
  }

  const auto opcode = known_opcode(bytes[0] & kOpcodeBits);
  if (!opcode) return fault(CloseCode::ProtocolError);
  const bool fin = (bytes[0] & kFin) != 0;
  if ((bytes[0] & kReservedBits) != 0) return fault(CloseCode::ProtocolError);
  // Control frames may not be fragmented, and their payload must be short.
  if (is_control(*opcode) && (!fin || length_bits > kMaxControlPayload)) {
    return fault(CloseCode::ProtocolError);
  }
  // The protocol requires clients to mask every frame.
  if (!masked) return fault(CloseCode::ProtocolError);

  std::uint64_t payload_size = length_bits;
  if (length_size != 0) {
    payload_size = read_big_endian(bytes.subspan(2, length_size));
    // Each length has one form: the shortest that holds it.
    const std::uint64_t least = length_size == 2 ? kLength16 : 0x10000;
    // A 16-bit field holding 100 is refused because 7 bits would do, and a 64-bit field holding
    // 65535 because 16 bits would.
    if (payload_size < least) return fault(CloseCode::ProtocolError);
  }

  read.status = HeadRead::Status::Complete;
  read.head.fin = fin;
  read.head.opcode = *opcode;
  read.head.payload_size = payload_size;
  // The mask directly follows the length field. Its four bytes are present, as head_size counted
  // them and unmasked heads have already been turned away.
  std::memcpy(read.head.mask.data(), bytes.data() + 2 + length_size, 4);
  read.head.head_size = head_size;
  return read;
}

// Picks the shortest length form: 125 takes a 2-byte head, 300 a 4-byte one (126, 0x01, 0x2C) and
// 65536 a 10-byte one. FIN is set and the mask bit left clear, so each head starts a whole,
// unmasked frame.
ServerHead server_head(Opcode opcode, std::size_t payload_size) {
  ServerHead head;
  head.bytes[0] = static_cast<std::uint8_t>(kFin | static_cast<std::uint8_t>(opcode));
  if (payload_size < kLength16) {
    head.bytes[1] = static_cast<std::uint8_t>(payload_size);
    head.size = 2;
  } else if (payload_size <= 0xFFFF) {
    head.bytes[1] = kLength16;
    head.bytes[2] = static_cast<std::uint8_t>(payload_size >> 8);
    head.bytes[3] = static_cast<std::uint8_t>(payload_size);
    head.size = 4;
  } else {
    head.bytes[1] = kLength64;
    const auto size = static_cast<std::uint64_t>(payload_size);
    for (std::size_t i = 0; i < 8; ++i) {
      head.bytes[2 + i] = static_cast<std::uint8_t>(size >> (56 - 8 * i));
    }
    head.size = 10;
  }
  return head;
}

// Big-endian, as the protocol sends it: 1000 becomes 0x03, 0xE8.
std::array<std::uint8_t, 2> close_payload(CloseCode code) {
  const auto value = static_cast<std::uint16_t>(code);
  return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// 1005 and 1006 are for local reporting and must not appear in a close frame; 1004 is reserved.
// Codes from 1014 to 2999 are refused too.
bool is_valid_close_code(std::uint16_t code) {
  if (code < 1000) return false;
  if (code <= 1013) return code != 1004 && code != 1005 && code != 1006;
  return code >= 3000;
}

// An empty payload is valid and carries no code. Otherwise two bytes of code come first, so a
// single byte is an error, and the rest must be complete UTF-8.
CloseRead read_close_payload(std::span<const std::uint8_t> payload) {
  CloseRead read;
  if (payload.empty()) {
    read.ok = true;
    return read;
  }
  // Set up front so that each early return below reports it; success clears it again.
  read.fault = CloseCode::ProtocolError;
  if (payload.size() < 2) return read;
  const auto code = static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
  if (!is_valid_close_code(code)) return read;
  Utf8Check reason;
  if (!reason.write(payload.subspan(2)) || !reason.finish()) return read;
  read.ok = true;
  read.code = code;
  read.fault = {};
  return read;
}

// need_, low_ and high_ outlive the call, so a character may be split between pieces. After a
// piece ending in 0xE2, need_ is 2 and the next piece must start with the continuation bytes.
bool Utf8Check::write(std::span<const std::uint8_t> piece) {
  const std::uint8_t* at = piece.data();
  const std::uint8_t* const end = at + piece.size();
  while (at != end) {
    if (need_ == 0) {
      // Runs of ASCII, eight bytes a step.
      while (end - at >= 8) {
        std::uint64_t word;
        std::memcpy(&word, at, 8);
        // The mask picks the top bit of each byte; any set bit means a non-ASCII byte, left for
        // the bytewise path.
        if ((word & 0x8080808080808080ULL) != 0) break;
        at += 8;
      }
      if (at == end) break;
      const std::uint8_t lead = *at++;
      if (lead < 0x80) continue;
      // The lead byte says how many bytes follow and, for some, a narrower range of the
      // next one.
      const ty::core::Utf8Lead rule = ty::core::utf8_lead(lead);
      if (rule.length == 0) return false;
      need_ = static_cast<std::uint8_t>(rule.length - 1);
      low_ = rule.second_min;
      high_ = rule.second_max;
      continue;
    }
    const std::uint8_t next = *at++;
    if (next < low_ || next > high_) return false;
    // Only the second byte can have a narrower range; later ones take the full continuation range.
    low_ = 0x80;
    high_ = 0xBF;
    --need_;
  }
  return true;
}

// Control frames pass without touching the state, since they may arrive between the fragments of a
// message. A continuation needs an open message, and any other data frame needs none open.
std::optional<CloseCode> MessageRules::admit(const FrameHead& head) {
  if (is_control(head.opcode)) return std::nullopt;
  if (head.opcode == Opcode::Continuation) {
    if (!in_message_) return CloseCode::ProtocolError;
  } else {
    if (in_message_) return CloseCode::ProtocolError;
    opcode_ = head.opcode;
    message_size_ = 0;
  }
  // A length with its top bit set is over any maximum.
  constexpr std::uint64_t kLargestLength = 0x7FFF'FFFF'FFFF'FFFFULL;
  const std::uint64_t max = max_message_ < kLargestLength ? max_message_ : kLargestLength;
  // Subtracting from max avoids the overflow that adding the sizes could cause. With max 1000 and
  // 700 bytes so far, a frame of 400 fails because 700 > 600.
  if (head.payload_size > max || message_size_ > max - head.payload_size) {
    return CloseCode::TooBig;
  }
  message_size_ += head.payload_size;
  in_message_ = !head.fin;
  return std::nullopt;
}

}  // namespace ty::server::ws
