// Chat frames and signals from the peer: whatever decodes writes back to a frame
// that decodes to the same message (the text sanitised once more), and a signal
// is exactly its own encoding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_check.hpp"
#include "ty/protocol/chat/chat_frame.hpp"
#include "ty/protocol/chat/chat_signal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto signal = ty::protocol::decode_chat_signal(bytes)) {
    const auto again = ty::protocol::encode_chat_signal(*signal);
    TY_FUZZ_CHECK(size == again.size() && std::equal(again.begin(), again.end(), data));
  }

  auto message = ty::protocol::decode_chat_frame(bytes);
  if (!message) {
    TY_FUZZ_CHECK(message.error().kind != ty::protocol::ChatFrameErrorKind::Unreadable ||
                  !message.error().text().empty());
    return 0;
  }
  auto again = ty::protocol::decode_chat_frame(ty::protocol::encode_chat_frame(*message));
  TY_FUZZ_CHECK(again.has_value());
  TY_FUZZ_CHECK(again->message_id == message->message_id);
  TY_FUZZ_CHECK(again->session_id == message->session_id);
  TY_FUZZ_CHECK(again->sender == message->sender);
  TY_FUZZ_CHECK(again->timestamp_unix_ms == message->timestamp_unix_ms);
  TY_FUZZ_CHECK(again->text == ty::protocol::sanitize_chat_text(message->text));
  return 0;
}
