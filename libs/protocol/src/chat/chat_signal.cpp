/*
 * Maps the typing, idle and open signals to a five-byte frame, a four-byte tag and one letter, and
 * back; a separate lookup takes them from lower-case words.
 */
#include "ty/protocol/chat/chat_signal.hpp"

#include "ty/protocol/byte_reader.hpp"

namespace ty::protocol {
namespace {

constexpr std::uint8_t signal_byte(ChatSignal kind) {
  switch (kind) {
    case ChatSignal::Typing:
      return 'T';
    case ChatSignal::Idle:
      return 'I';
    case ChatSignal::Open:
      return 'O';
  }
  return 'I';
}

}  // namespace

std::array<std::uint8_t, 5> encode_chat_signal(ChatSignal kind) {
  // These four letters must stay equal to kChatSignalTag, which the decoder compares against.
  return {'R', 'C', 'S', '1', signal_byte(kind)};
}

std::optional<ChatSignal> decode_chat_signal(std::span<const std::uint8_t> frame) {
  ByteReader reader(frame);
  // The exact size guarantees one byte after the tag, which the unchecked dereference of u8()
  // below needs.
  if (frame.size() != 5 || !reader.tag(kChatSignalTag)) return std::nullopt;
  switch (*reader.u8()) {
    case 'T':
      return ChatSignal::Typing;
    case 'I':
      return ChatSignal::Idle;
    case 'O':
      return ChatSignal::Open;
    default:
      return std::nullopt;
  }
}

std::optional<ChatSignal> chat_signal_from_word(std::string_view word) {
  if (word == "typing") return ChatSignal::Typing;
  if (word == "idle") return ChatSignal::Idle;
  if (word == "open") return ChatSignal::Open;
  return std::nullopt;
}

}  // namespace ty::protocol
