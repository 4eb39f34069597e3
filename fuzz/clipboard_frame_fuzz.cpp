// Clipboard frames from the peer: whatever decodes writes back to a frame that
// decodes to the same message.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_check.hpp"
#include "ty/protocol/clipboard/clipboard_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = ty::protocol::decode_clipboard_frame(std::span<const std::uint8_t>(data, size));
  if (!message) return 0;
  auto frame = ty::protocol::encode_clipboard_frame(*message);
  TY_FUZZ_CHECK(frame.has_value());
  auto again = ty::protocol::decode_clipboard_frame(*frame);
  TY_FUZZ_CHECK(again.has_value() && *again == *message);
  return 0;
}
