/*
 * Encodes and decodes the binary frames exchanged with a relay: join, ack and data, told apart by
 * a four-byte magic. Integers are big-endian. Decoding checks lengths before each read and
 * separates Truncated, where bytes are missing, from Invalid, where the content is wrong.
 * decode_relay_frame returns owning frames and hands data frames to decode_relay_data_view, which
 * can also be called directly to avoid copying the payload.
 */
#include "ty/protocol/relay_frames.hpp"

#include <cstring>

#include "ty/core/text.hpp"

namespace ty::protocol {

std::string_view role_name(Role role) {
  return role == Role::Client ? "Client" : "Viewer";
}

std::string_view frame_error_text(FrameError error) {
  switch (error) {
    case FrameError::Invalid:
      return "geçersiz çerçeve";
    case FrameError::TooBig:
      return "çerçeve çok büyük";
    case FrameError::Truncated:
      return "eksik veri";
  }
  // Reached only for a value outside the enumerators, as the switch returns for each of them.
  return "geçersiz çerçeve";
}

namespace {

constexpr std::string_view kJoinMagic = "RRJ1";
constexpr std::string_view kAckMagic = "RRA1";
constexpr std::string_view kDataMagic = "RRD1";

void put_magic(std::vector<std::uint8_t>& out, std::string_view magic) {
  out.insert(out.end(), magic.begin(), magic.end());
}

// Writes the lowest `bytes` bytes of value, highest first: 0x0102 with 4 bytes uses shifts 24, 16,
// 8 and 0 and gives 00 01 02 preceded by another 00. Higher bits are dropped, so the value must
// fit.
void put_be(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Accepts up to eight bytes usefully; with more, the earliest ones are shifted out.
std::uint64_t get_be(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (std::uint8_t byte : bytes) value = (value << 8) | byte;
  return value;
}

// Reads magic.size() bytes without a length check, so callers first make sure that more than four
// bytes are present.
bool has_magic(std::span<const std::uint8_t> bytes, std::string_view magic) {
  return std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
}

bool valid_role(std::uint8_t byte) {
  return byte == 1 || byte == 2;
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Escapes only quotes and backslashes; control characters go through unchanged.
void append_debug_string(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

}  // namespace

std::string_view ack_status_name(AckStatus status) {
  switch (status) {
    case AckStatus::Ok:
      return "Ok";
    case AckStatus::Full:
      return "Full";
    case AckStatus::BadTicket:
      return "BadTicket";
    case AckStatus::Limit:
      return "Limit";
    case AckStatus::Busy:
      return "Busy";
  }
  return "Ok";
}

// Gives a one-line readable form, for example Ack(Full), or a data frame with its payload as
// decimal bytes in brackets.
std::string relay_frame_debug(const RelayFrame& frame) {
  std::string out;
  if (const auto* join = std::get_if<RelayJoin>(&frame)) {
    out = "Join { role: " + std::string(role_name(join->role)) + ", session_id: ";
    append_debug_string(out, join->session_id);
    out += ", ticket: ";
    append_debug_string(out, join->ticket);
    out += " }";
  } else if (const auto* ack = std::get_if<RelayAck>(&frame)) {
    out = "Ack(" + std::string(ack_status_name(ack->status)) + ")";
  } else {
    const auto& data = std::get<RelayData>(frame);
    out = "Data { from: " + std::string(role_name(data.from)) +
          ", seq: " + std::to_string(data.seq) + ", payload: [";
    for (std::size_t i = 0; i < data.payload.size(); ++i) {
      if (i != 0) out += ", ";
      out += std::to_string(data.payload[i]);
    }
    out += "] }";
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, FrameError> encode_relay_join(Role role,
                                                                       std::string_view session_id,
                                                                       std::string_view ticket) {
  // Each length is stored in a single byte, so neither limit may exceed 255. An empty ticket is
  // allowed, an empty session id is not.
  if (session_id.empty() || session_id.size() > kMaxJoinSessionId || ticket.size() > kMaxJoinTicket)
    return std::unexpected(FrameError::Invalid);
  std::vector<std::uint8_t> out;
  // The seven fixed bytes are the magic, the role and the two length bytes. With id "abc" and
  // ticket "xy" the frame has 7 + 3 + 2 = 12 bytes.
  out.reserve(7 + session_id.size() + ticket.size());
  put_magic(out, kJoinMagic);
  out.push_back(static_cast<std::uint8_t>(role));
  out.push_back(static_cast<std::uint8_t>(session_id.size()));
  out.insert(out.end(), session_id.begin(), session_id.end());
  out.push_back(static_cast<std::uint8_t>(ticket.size()));
  out.insert(out.end(), ticket.begin(), ticket.end());
  return out;
}

std::expected<std::vector<std::uint8_t>, FrameError> encode_relay_data(
    Role from, std::uint64_t seq, std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxRelayPayload) return std::unexpected(FrameError::TooBig);
  std::vector<std::uint8_t> out;
  out.reserve(kDataHeaderSize + payload.size());
  put_magic(out, kDataMagic);
  out.push_back(static_cast<std::uint8_t>(from));
  put_be(out, seq, 8);
  put_be(out, payload.size(), 4);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The returned payload points into `bytes`, so that buffer must outlive the view.
std::expected<RelayDataView, FrameError> decode_relay_data_view(
    std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  // Tested before the magic, so even a wrong magic reports Truncated when no byte follows it.
  if (n <= 4) return std::unexpected(FrameError::Truncated);
  if (!has_magic(bytes, kDataMagic)) return std::unexpected(FrameError::Invalid);
  if (n < kDataHeaderSize) return std::unexpected(FrameError::Truncated);
  if (!valid_role(bytes[4])) return std::unexpected(FrameError::Invalid);
  // The length field comes after the magic (4), the role (1) and the sequence number (8), hence
  // index 13.
  const std::uint64_t length = get_be(bytes.subspan(13, 4));
  // An oversized length is refused from the header alone, before asking whether the payload has
  // arrived; otherwise it would be reported as Truncated.
  if (length > kMaxRelayPayload) return std::unexpected(FrameError::TooBig);
  // Only too few bytes are an error. Extra bytes after the payload are left out of the view.
  if (n < kDataHeaderSize + length) return std::unexpected(FrameError::Truncated);
  return RelayDataView{static_cast<Role>(bytes[4]), get_be(bytes.subspan(5, 8)),
                       bytes.subspan(kDataHeaderSize, length)};
}

std::expected<RelayFrame, FrameError> decode_relay_frame(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  if (n <= 4) return std::unexpected(FrameError::Truncated);

  if (has_magic(bytes, kAckMagic)) {
    // Busy has to remain the highest status value, because this bound decides which bytes may be
    // cast to AckStatus.
    if (bytes[4] > static_cast<std::uint8_t>(AckStatus::Busy))
      return std::unexpected(FrameError::Invalid);
    return RelayAck{static_cast<AckStatus>(bytes[4])};
  }

  if (has_magic(bytes, kDataMagic)) {
    auto data = decode_relay_data_view(bytes);
    if (!data) return std::unexpected(data.error());
    // Copies the payload so that the frame no longer depends on the input buffer.
    return RelayData{data->from, data->seq,
                     std::vector<std::uint8_t>(data->payload.begin(), data->payload.end())};
  }

  if (has_magic(bytes, kJoinMagic)) {
    if (!valid_role(bytes[4])) return std::unexpected(FrameError::Invalid);
    // With only five bytes there is no id length to read at index 5.
    if (n == 5) return std::unexpected(FrameError::Truncated);
    const std::size_t id_length = bytes[5];
    // Counting seven fixed bytes here also covers the ticket length byte at 6 + id_length. For a
    // three-byte id that byte is at index 9 and the ticket starts at 10.
    if (n < 7 + id_length) return std::unexpected(FrameError::Truncated);
    const std::string_view session_id = as_text(bytes.subspan(6, id_length));
    // The id is checked as soon as it is complete, so bad UTF-8 in it gives Invalid even if the
    // ticket is cut short.
    if (!core::is_valid_utf8(session_id)) return std::unexpected(FrameError::Invalid);
    const std::size_t ticket_length = bytes[6 + id_length];
    if (n < 7 + id_length + ticket_length) return std::unexpected(FrameError::Truncated);
    const std::string_view ticket = as_text(bytes.subspan(7 + id_length, ticket_length));
    if (!core::is_valid_utf8(ticket)) return std::unexpected(FrameError::Invalid);
    return RelayJoin{static_cast<Role>(bytes[4]), std::string(session_id), std::string(ticket)};
  }

  return std::unexpected(FrameError::Invalid);
}

}  // namespace ty::protocol
