#pragma once
// The relay frames: a join sent by an end to the relay, the relay's
// acknowledgement, and the data frames that both ends send once joined. All
// integers are big-endian; every frame starts with a four-letter magic.
//
//   join  "RRJ1" role(1) L(1) session id(L) T(1) ticket(T)
//   ack   "RRA1" status(1)
//   data  "RRD1" from(1) seq(8) N(4) payload(N)
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ty::protocol {

// An end's role as one byte on every relay and direct-link wire.
enum class Role : std::uint8_t { Client = 1, Viewer = 2 };
std::string_view role_name(Role role);  // "Client", "Viewer"

// The largest payload of one data frame.
inline constexpr std::size_t kMaxRelayPayload = 400000;

enum class FrameError : std::uint8_t { Invalid, TooBig, Truncated };
// "geçersiz çerçeve", "çerçeve çok büyük", "eksik veri".
std::string_view frame_error_text(FrameError error);

// One data frame as a link hands it to its consumer.
struct ReceivedData {
  Role from = Role::Client;
  std::uint64_t seq = 0;
  std::vector<std::uint8_t> payload;
};

inline constexpr std::size_t kMaxJoinSessionId = 64;
inline constexpr std::size_t kMaxJoinTicket = 200;
inline constexpr std::size_t kDataHeaderSize = 17;

// The relay's answer to a join. Only Ok opens a link; the refusals mean what
// the relay server decides they mean.
enum class AckStatus : std::uint8_t { Ok = 0, Full = 1, BadTicket = 2, Limit = 3, Busy = 4 };
std::string_view ack_status_name(AckStatus status);  // "Ok", "Full", ...

struct RelayJoin {
  Role role = Role::Client;
  std::string session_id;
  std::string ticket;
  bool operator==(const RelayJoin&) const = default;
};

struct RelayAck {
  AckStatus status = AckStatus::Ok;
  bool operator==(const RelayAck&) const = default;
};

// A data frame is exactly the item a link hands to its consumer.
using RelayData = ReceivedData;

using RelayFrame = std::variant<RelayJoin, RelayAck, RelayData>;

// The structured debug form: Join { role: Client, session_id: "s", ticket: "t" },
// Ack(Full), Data { from: Viewer, seq: 7, payload: [1, 2] }.
std::string relay_frame_debug(const RelayFrame& frame);

// Invalid unless the session id is 1 to 64 bytes and the ticket at most 200.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, FrameError> encode_relay_join(
    Role role, std::string_view session_id, std::string_view ticket);
// TooBig for a payload over kMaxRelayPayload bytes.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, FrameError> encode_relay_data(
    Role from, std::uint64_t seq, std::span<const std::uint8_t> payload);
// Decodes one frame; bytes after a well-formed frame are ignored. The encoder's
// bounds are not re-checked (an empty session id decodes).
[[nodiscard]] std::expected<RelayFrame, FrameError> decode_relay_frame(
    std::span<const std::uint8_t> bytes);

// A data frame's fields with its payload left where it lies in the frame's bytes.
struct RelayDataView {
  Role from = Role::Client;
  std::uint64_t seq = 0;
  std::span<const std::uint8_t> payload;
};
// Decodes a data frame without copying its payload, with decode_relay_frame's checks;
// Invalid for a well-formed frame of another kind.
[[nodiscard]] std::expected<RelayDataView, FrameError> decode_relay_data_view(
    std::span<const std::uint8_t> bytes);

}  // namespace ty::protocol
