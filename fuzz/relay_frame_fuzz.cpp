// Relay frames and the carrier record as a relay or a peer sends them: a join within
// the writer's bounds or a data frame that decodes writes back to the bytes it was read
// from, every decoded frame can
// be printed, and a record header announces only lengths the carrier takes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "fuzz_check.hpp"
#include "ty/protocol/carrier.hpp"
#include "ty/protocol/relay_frames.hpp"

namespace protocol = ty::protocol;

namespace {

bool is_prefix(const std::vector<std::uint8_t>& written, std::span<const std::uint8_t> input) {
  return written.size() <= input.size() &&
         std::equal(written.begin(), written.end(), input.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (size >= protocol::kCarrierHeaderSize) {
    const auto length =
        protocol::carrier_record_length(bytes.first<protocol::kCarrierHeaderSize>());
    if (length) {
      TY_FUZZ_CHECK(*length >= 1 && *length <= protocol::kMaxCarrierRecord);
      if (size - protocol::kCarrierHeaderSize >= *length) {
        auto record =
            protocol::carrier_record(bytes.subspan(protocol::kCarrierHeaderSize, *length));
        TY_FUZZ_CHECK(record.has_value());
        TY_FUZZ_CHECK(record->size() == protocol::kCarrierHeaderSize + *length &&
                      is_prefix(*record, bytes));
      }
    }
  }

  auto frame = protocol::decode_relay_frame(bytes);
  if (!frame) return 0;
  TY_FUZZ_CHECK(!protocol::relay_frame_debug(*frame).empty());
  if (const auto* join = std::get_if<protocol::RelayJoin>(&*frame)) {
    // The reader leaves the writer's bounds to whoever looks the session up.
    const bool writable = !join->session_id.empty() &&
                          join->session_id.size() <= protocol::kMaxJoinSessionId &&
                          join->ticket.size() <= protocol::kMaxJoinTicket;
    auto again = protocol::encode_relay_join(join->role, join->session_id, join->ticket);
    TY_FUZZ_CHECK(again.has_value() == writable);
    if (writable) TY_FUZZ_CHECK(is_prefix(*again, bytes));
  } else if (const auto* item = std::get_if<protocol::RelayData>(&*frame)) {
    TY_FUZZ_CHECK(item->payload.size() <= protocol::kMaxRelayPayload);
    auto again = protocol::encode_relay_data(item->from, item->seq, item->payload);
    TY_FUZZ_CHECK(again.has_value() && is_prefix(*again, bytes));
  }
  return 0;
}
