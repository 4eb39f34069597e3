#pragma once
// The WebSocket frames the relay reads from clients and writes to them, as pure functions
// over bytes: the head of a client's frame, its unmasking, the heads of the server's own
// frames, close payloads, the UTF-8 check of text messages and the order of a message's
// frames. The server takes no extension, so every reserved bit must be clear.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace ty::server::ws {

enum class Opcode : std::uint8_t {
  Continuation = 0,
  Text = 1,
  Binary = 2,
  Close = 8,
  Ping = 9,
  Pong = 10,
};

bool is_control(Opcode opcode);

// Close codes the server sends (RFC 6455 7.4.1).
enum class CloseCode : std::uint16_t {
  Normal = 1000,
  GoingAway = 1001,
  ProtocolError = 1002,
  BadPayload = 1007,
  TooBig = 1009,
};

// The largest payload of a control frame.
inline constexpr std::size_t kMaxControlPayload = 125;
// The largest head a frame has on the wire: 2 bytes, a 64-bit length and a mask.
inline constexpr std::size_t kMaxHeadSize = 14;

struct FrameHead {
  bool fin = false;
  Opcode opcode = Opcode::Binary;
  std::uint64_t payload_size = 0;
  std::array<std::uint8_t, 4> mask{};  // the client's masking key
  std::size_t head_size = 0;           // bytes of the head on the wire (6..14: always masked)
};

struct HeadRead {
  enum class Status { Complete, NeedMore, Fault };
  Status status = Status::NeedMore;
  FrameHead head;        // when Complete
  std::size_t need = 0;  // when NeedMore: the head's size as far as known (> bytes.size())
  CloseCode fault{};     // when Fault: the code the server closes with
};

// Reads the head of a frame a client sent from the start of `bytes`. The head is judged
// only once it is whole, so a fault shows once `need` bytes have come. Checked here: the
// reserved bits and opcodes, control frames that are fragmented or longer than 125 bytes,
// frames without a mask and lengths not in their shortest form. A 64-bit length with its
// top bit set is read as it is: no maximum lets it through (MessageRules::admit).
HeadRead read_client_head(std::span<const std::uint8_t> bytes);

// XORs `payload` with `mask`, `offset` being the payload's position in its frame (so that
// a payload may be unmasked in pieces as it comes).
void unmask(std::span<std::uint8_t> payload, const std::array<std::uint8_t, 4>& mask,
            std::uint64_t offset);

// The head of a frame the server sends: final, unmasked, the given opcode, the length in
// its shortest form.
struct ServerHead {
  std::array<std::uint8_t, 10> bytes{};
  std::size_t size = 0;
  std::span<const std::uint8_t> span() const { return {bytes.data(), size}; }
};
ServerHead server_head(Opcode opcode, std::size_t payload_size);

// A close frame's payload: the code (2 bytes, big-endian) and nothing else.
std::array<std::uint8_t, 2> close_payload(CloseCode code);

// Whether a received close frame's payload is acceptable: empty, or a valid code followed
// by a UTF-8 reason; else the code the server closes with. The code the peer sent comes
// back when there is one.
struct CloseRead {
  bool ok = false;
  std::optional<std::uint16_t> code;
  CloseCode fault{};
};
CloseRead read_close_payload(std::span<const std::uint8_t> payload);

// Whether a close code may be sent in a close frame: the defined codes but 1004, 1005,
// 1006, 1014 and 1015, and the codes from 3000 on.
bool is_valid_close_code(std::uint16_t code);

// Incremental UTF-8 check for a text message that arrives in pieces: well-formed UTF-8,
// without overlong forms, surrogates or code points above U+10FFFF. A piece may end inside
// a character; write fails as soon as the bytes so far can begin no valid character.
class Utf8Check {
 public:
  bool write(std::span<const std::uint8_t> piece);
  // Whether the text so far ends on a whole character.
  bool finish() const { return need_ == 0; }
  // Starts over for the next message.
  void reset() {
    need_ = 0;
    low_ = 0x80;
    high_ = 0xBF;
  }

 private:
  // Continuation bytes the character in progress still needs, and the range its next byte
  // must be in (narrower than 80..BF right after some lead bytes).
  std::uint8_t need_ = 0;
  std::uint8_t low_ = 0x80;
  std::uint8_t high_ = 0xBF;
};

// What the server does with the next frame given the message in progress: the order of a
// fragmented message's frames and the size of messages.
class MessageRules {
 public:
  explicit MessageRules(std::uint64_t max_message) : max_message_(max_message) {}
  // The largest message read, for the messages whose first frame comes from now on and for
  // the rest of the one in progress.
  void set_max_message(std::uint64_t max_message) { max_message_ = max_message; }

  // Called with each head read_client_head completed, before its payload is read. A fault
  // when a continuation comes with no message in progress, a new data frame comes inside a
  // message (both ProtocolError), or the message would exceed the maximum (TooBig). Control
  // frames pass and change nothing (they may come between a message's frames).
  std::optional<CloseCode> admit(const FrameHead& head);

  // Whether a message's final frame is still to come.
  bool in_message() const { return in_message_; }
  // Text or Binary: the message the last data frame admitted belongs to.
  Opcode message_opcode() const { return opcode_; }

 private:
  std::uint64_t max_message_;
  std::uint64_t message_size_ = 0;  // the payloads of the message's frames admitted so far
  bool in_message_ = false;
  Opcode opcode_ = Opcode::Binary;
};

}  // namespace ty::server::ws
