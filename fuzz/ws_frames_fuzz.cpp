// The WebSocket frames a client sends to the relay, read as a stream: the first byte picks
// the largest message, the rest are frames one after another. Every head read lies within
// the bytes, asks for more only when it has not got them, and reads back what the server's
// own head writer makes of its length; the order and size rules hold; unmasking in pieces
// equals unmasking whole and undoes itself; close payloads and text messages get the
// verdict their bytes deserve however they are cut.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_check.hpp"
#include "ws_frames.hpp"

namespace ws = ty::server::ws;

namespace {

void check_head(const ws::FrameHead& head, std::span<const std::uint8_t> bytes) {
  TY_FUZZ_CHECK(head.head_size >= 6 && head.head_size <= ws::kMaxHeadSize);
  TY_FUZZ_CHECK(head.head_size <= bytes.size());
  if (ws::is_control(head.opcode)) {
    TY_FUZZ_CHECK(head.fin && head.payload_size <= ws::kMaxControlPayload);
  }
  // The server writes the same length in the same form; with the mask bit and the mask
  // added it is the client's head again.
  const auto written = ws::server_head(head.opcode, static_cast<std::size_t>(head.payload_size));
  TY_FUZZ_CHECK(written.size + 4 == head.head_size);
  std::vector<std::uint8_t> again(written.span().begin(), written.span().end());
  again[0] = static_cast<std::uint8_t>((again[0] & 0x0F) | (bytes[0] & 0x80));
  again[1] |= 0x80;
  again.insert(again.end(), head.mask.begin(), head.mask.end());
  TY_FUZZ_CHECK(std::equal(again.begin(), again.end(), bytes.begin()));
}

// Unmasks a copy of `masked` in pieces cut by the payload's own bytes and checks it against
// the byte-by-byte XOR; unmasking again gives the masked bytes back.
std::vector<std::uint8_t> unmask_checked(std::span<const std::uint8_t> masked,
                                         const std::array<std::uint8_t, 4>& mask) {
  std::vector<std::uint8_t> plain(masked.begin(), masked.end());
  std::size_t at = 0;
  while (at < plain.size()) {
    const std::size_t piece = std::min<std::size_t>(plain.size() - at, 1 + masked[at] % 67);
    ws::unmask(std::span(plain).subspan(at, piece), mask, at);
    at += piece;
  }
  for (std::size_t i = 0; i < plain.size(); ++i) {
    TY_FUZZ_CHECK(plain[i] == (masked[i] ^ mask[i % 4]));
  }
  std::vector<std::uint8_t> back = plain;
  ws::unmask(back, mask, 0);
  TY_FUZZ_CHECK(std::equal(back.begin(), back.end(), masked.begin(), masked.end()));
  return plain;
}

void check_close(std::span<const std::uint8_t> payload) {
  const ws::CloseRead read = ws::read_close_payload(payload);
  if (!read.ok) {
    TY_FUZZ_CHECK(read.fault == ws::CloseCode::ProtocolError && !read.code);
    return;
  }
  TY_FUZZ_CHECK(read.code.has_value() == !payload.empty());
  if (read.code) TY_FUZZ_CHECK(ws::is_valid_close_code(*read.code));
}

bool utf8_whole(std::span<const std::uint8_t> text) {
  ws::Utf8Check check;
  return check.write(text) && check.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  ws::MessageRules rules(std::uint64_t{1} << (data[0] % 40));

  ws::Utf8Check text;
  std::vector<std::uint8_t> text_message;  // the text message so far, unmasked
  while (!rest.empty()) {
    const ws::HeadRead read = ws::read_client_head(rest);
    if (read.status == ws::HeadRead::Status::NeedMore) {
      TY_FUZZ_CHECK(read.need > rest.size() && read.need <= ws::kMaxHeadSize);
      break;
    }
    if (read.status == ws::HeadRead::Status::Fault) {
      TY_FUZZ_CHECK(read.fault == ws::CloseCode::ProtocolError);
      break;
    }
    const ws::FrameHead& head = read.head;
    check_head(head, rest);

    const bool was_in_message = rules.in_message();
    const auto fault = rules.admit(head);
    if (fault) {
      TY_FUZZ_CHECK(*fault == ws::CloseCode::ProtocolError || *fault == ws::CloseCode::TooBig);
      break;
    }
    if (ws::is_control(head.opcode)) TY_FUZZ_CHECK(rules.in_message() == was_in_message);
    if (!ws::is_control(head.opcode)) TY_FUZZ_CHECK(rules.in_message() == !head.fin);

    rest = rest.subspan(head.head_size);
    const auto payload_size =
        static_cast<std::size_t>(std::min<std::uint64_t>(head.payload_size, rest.size()));
    const auto plain = unmask_checked(rest.first(payload_size), head.mask);
    rest = rest.subspan(payload_size);
    if (payload_size < head.payload_size) break;  // the frame is cut short

    if (head.opcode == ws::Opcode::Close) check_close(plain);
    if (!ws::is_control(head.opcode) && rules.message_opcode() == ws::Opcode::Text) {
      if (head.opcode == ws::Opcode::Text) {
        text.reset();
        text_message.clear();
      }
      const bool so_far = text.write(plain);
      text_message.insert(text_message.end(), plain.begin(), plain.end());
      if (!so_far) {
        TY_FUZZ_CHECK(!utf8_whole(text_message));
        break;
      }
      if (head.fin) TY_FUZZ_CHECK(text.finish() == utf8_whole(text_message));
    }
  }
  return 0;
}
