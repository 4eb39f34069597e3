// File-transfer frames from the peer: a data frame that decodes encodes back to
// the same bytes; a control message that decodes writes back to a frame that
// decodes to the same message.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_check.hpp"
#include "ty/protocol/files/file_control.hpp"
#include "ty/protocol/files/rft1_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace files = ty::protocol::files;
  const std::span<const std::uint8_t> bytes(data, size);
  const files::Rft1Kind kind = files::rft1_frame_kind(bytes);

  if (auto chunk = files::decode_data_frame(bytes)) {
    TY_FUZZ_CHECK(kind == files::Rft1Kind::Data);
    TY_FUZZ_CHECK(chunk->data.size() <= files::kMaxChunkSize);
    auto again = files::encode_data_frame(chunk->transfer_id, chunk->offset, chunk->data);
    TY_FUZZ_CHECK(again.has_value());
    TY_FUZZ_CHECK(again->size() == size && std::equal(again->begin(), again->end(), data));
  }

  auto message = files::decode_control_frame(bytes);
  if (!message) {
    TY_FUZZ_CHECK(!message.error().text().empty());
    return 0;
  }
  TY_FUZZ_CHECK(kind == files::Rft1Kind::Control);
  auto frame = files::encode_control_frame(*message);
  TY_FUZZ_CHECK(frame.has_value());
  auto again = files::decode_control_frame(*frame);
  TY_FUZZ_CHECK(again.has_value() && *again == *message);
  return 0;
}
