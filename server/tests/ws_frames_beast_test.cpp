// The WebSocket frame codec decides as Boost.Beast's server stream did when it read the
// relay's connections: the same streams of client frames go through a Beast stream on a
// socket pair and through a small reading loop built on the codec, and both must deliver
// the same messages and send the same close code (or none, when the stream just ends).
// Named streams cover each rule; seeded random streams cover their mixtures.
#include <utility>  // before Boost.Asio under g++ 12

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ws_frames.hpp"

namespace ty::server::ws {
namespace {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using Bytes = std::vector<std::uint8_t>;
using Socket = net::local::stream_protocol::socket;

// Builds byte streams of client WebSocket frames, gives each stream to two readers and compares
// what they make of it. Frame descriptions become wire bytes through append and stream_of;
// beast_reads plays the bytes through a socket pair into Beast and picks the close code out of
// what it wrote back, while codec_reads walks the same bytes with the codec. Both return an
// Outcome, and its equality is the verdict. Where a text message ends badly on an empty frame the
// two differ, so codec_reads reports that case and the random test leaves it out.
struct Message {
  bool text = false;
  Bytes payload;
  bool operator==(const Message&) const = default;
};

// Messages delivered before a close stay in the list, so two readers are equal only if they also
// stopped after the same message.
struct Outcome {
  std::vector<Message> messages;
  std::optional<std::uint16_t> close_code;  // of the server's close frame, when it sent one
  bool operator==(const Outcome&) const = default;
};

// GoogleTest prints a failed comparison with this. It shows sizes only, so outcomes that differ
// just in payload bytes print alike.
std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  out << outcome.messages.size() << " messages (";
  for (const Message& message : outcome.messages) {
    out << (message.text ? "text " : "binary ") << message.payload.size() << "; ";
  }
  out << "), close " << (outcome.close_code ? std::to_string(*outcome.close_code) : "none");
  return out;
}

// The close code of the server's close frame in what it wrote after its handshake answer.
std::optional<std::uint16_t> close_code_sent(const std::string& written) {
  const auto end_of_answer = written.find("\r\n\r\n");
  if (end_of_answer == std::string::npos) return std::nullopt;
  std::size_t at = end_of_answer + 4;
  while (at + 2 <= written.size()) {
    const auto first = static_cast<std::uint8_t>(written[at]);
    // Server frames carry no mask and a control payload is at most 125 bytes, so the head is two
    // bytes and these seven bits are the whole length. A pong with one byte of payload is stepped
    // over as three bytes.
    const std::size_t size = static_cast<std::uint8_t>(written[at + 1]) & 0x7F;  // control only
    if ((first & 0x0F) == 0x8 && size >= 2 && at + 4 <= written.size()) {
      // The code is sent high byte first: 0x03 0xE8 gives 3 * 256 + 232 = 1000.
      return static_cast<std::uint16_t>((static_cast<std::uint8_t>(written[at + 2]) << 8) |
                                        static_cast<std::uint8_t>(written[at + 3]));
    }
    at += 2 + size;
  }
  return std::nullopt;
}

// Everything runs on one thread: the request and all frames are written before the server end
// reads, so they must fit in the socket buffer or the write would block for good.
Outcome beast_reads(const Bytes& frames, std::uint64_t max_message) {
  net::io_context io;
  Socket server(io);
  Socket client(io);
  net::local::connect_pair(server, client);
  const std::string request =
      "GET /relay HTTP/1.1\r\nHost: relay\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  net::write(client, net::buffer(request));
  net::write(client, net::buffer(frames));
  // Ends the stream after the last byte, so a frame cut short gives Beast a read error instead of
  // an endless wait. The client can still receive.
  client.shutdown(Socket::shutdown_send);

  Outcome outcome;
  websocket::stream<Socket> ws(std::move(server));
  ws.read_message_max(max_message);
  boost::system::error_code ec;
  ws.accept(ec);
  EXPECT_FALSE(ec) << ec.message();
  while (!ec) {
    // A read appends to its buffer, so each message needs a fresh one.
    boost::beast::flat_buffer buffer;
    ws.read(buffer, ec);
    if (ec) break;
    const auto* data = static_cast<const std::uint8_t*>(buffer.data().data());
    outcome.messages.push_back({ws.got_text(), Bytes(data, data + buffer.size())});
  }
  // The read below runs until end of file, which comes only once the server's end is closed.
  ws.next_layer().close();
  std::string written;
  net::read(client, net::dynamic_buffer(written), ec);
  outcome.close_code = close_code_sent(written);
  return outcome;
}

// The relay's reading loop in small, on the codec. `beast_skips_finish` tells of a text
// message whose last frame is empty: Beast 1.74 never checks that it ends on a whole
// character (its check's finish is called only with payload bytes in hand).
Outcome codec_reads(const Bytes& frames, std::uint64_t max_message,
                    bool* beast_skips_finish = nullptr) {
  Outcome outcome;
  MessageRules rules(max_message);
  Utf8Check utf8;
  Bytes message;
  // The unread tail of the stream; heads and payloads are taken off its front.
  std::span<const std::uint8_t> rest(frames);
  const auto fail = [&](CloseCode code) {
    outcome.close_code = static_cast<std::uint16_t>(code);
    return outcome;
  };
  for (;;) {
    const HeadRead read = read_client_head(rest);
    // The whole stream is already in hand, so a need for more means it has ended, and no close
    // code is sent.
    if (read.status == HeadRead::Status::NeedMore) return outcome;
    if (read.status == HeadRead::Status::Fault) return fail(read.fault);
    const FrameHead& head = read.head;
    // Judged from the head alone, before the payload: a frame announcing 5000 bytes is refused
    // even if none of them arrive.
    if (const auto fault = rules.admit(head)) return fail(*fault);
    rest = rest.subspan(head.head_size);
    const bool whole = rest.size() >= head.payload_size;
    // The announced length is narrowed only when it is known to be no more than what is left.
    const std::size_t have = whole ? static_cast<std::size_t>(head.payload_size) : rest.size();
    Bytes payload(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(have));
    unmask(payload, head.mask, 0);
    rest = rest.subspan(have);

    if (is_control(head.opcode)) {
      // A control frame cut short has no effect, not even a close.
      if (!whole) return outcome;
      if (head.opcode != Opcode::Close) continue;  // a ping is answered, a pong dropped
      const CloseRead close = read_close_payload(payload);
      if (!close.ok) return fail(close.fault);
      // The client's own code is sent back, such as 3001; a close without a code is answered with
      // Normal.
      outcome.close_code = close.code.value_or(static_cast<std::uint16_t>(CloseCode::Normal));
      return outcome;
    }
    // A continuation adds to the message in progress. Any other data frame starts a new one, so
    // the bytes and the character check start afresh.
    if (head.opcode != Opcode::Continuation) {
      message.clear();
      utf8.reset();
    }
    // A continuation's opcode does not tell text from binary, so the type comes from the rules,
    // which follow the message from its first frame.
    const bool text = rules.message_opcode() == Opcode::Text;
    // Comes before the test for a whole payload, because bad UTF-8 in the part that did arrive
    // must still close with BadPayload.
    if (text && !utf8.write(payload)) return fail(CloseCode::BadPayload);
    message.insert(message.end(), payload.begin(), payload.end());
    if (!whole) return outcome;
    if (!head.fin) continue;
    // A character may be split over fragments, so write accepts an unfinished one and only finish
    // can refuse it: E2 82 followed by AC passes, while a message ending on E2 82 fails.
    if (text && !utf8.finish()) {
      if (beast_skips_finish && head.payload_size == 0) *beast_skips_finish = true;
      return fail(CloseCode::BadPayload);
    }
    outcome.messages.push_back({text, message});
  }
}

// The form of the length field. The longer forms can be forced on sizes that do not need them,
// such as 5 in sixteen bits.
enum class Length { Shortest, Sixteen, SixtyFour };

struct Frame {
  std::uint8_t first = 0x82;  // fin, reserved bits, opcode
  Bytes payload;
  bool masked = true;
  Length length = Length::Shortest;
  std::optional<std::uint64_t> announced;  // a length other than the payload's
};

// The four bytes all differ, so unmasking from the wrong position would garble the payload.
const std::array<std::uint8_t, 4> kMask{0x37, 0xFA, 0x21, 0x3D};

// Writes the frame as described without correcting it, so that forbidden frames can be sent too.
void append(Bytes& stream, const Frame& frame) {
  // An announced length changes the head only; the payload follows at its real size.
  const std::uint64_t size = frame.announced.value_or(frame.payload.size());
  stream.push_back(frame.first);
  const std::uint8_t mask_bit = frame.masked ? 0x80 : 0x00;
  Length length = frame.length;
  if (length == Length::Shortest) {
    // 125 stays Shortest, 126 takes Sixteen and 65536 takes SixtyFour. From here on Shortest means
    // a size below 126, which cannot spill into the mask bit.
    length = size < 126 ? Length::Shortest : size <= 0xFFFF ? Length::Sixteen : Length::SixtyFour;
  }
  if (length == Length::Shortest) {
    stream.push_back(static_cast<std::uint8_t>(mask_bit | size));
  } else {
    const int bytes = length == Length::Sixteen ? 2 : 8;
    stream.push_back(static_cast<std::uint8_t>(mask_bit | (bytes == 2 ? 126 : 127)));
    // High byte first: 300 is 0x012C, so the sixteen-bit form writes 01 then 2C.
    for (int i = bytes - 1; i >= 0; --i)
      stream.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
  }
  Bytes payload = frame.payload;
  if (frame.masked) {
    stream.insert(stream.end(), kMask.begin(), kMask.end());
    unmask(payload, kMask, 0);  // masking is the same XOR
  }
  stream.insert(stream.end(), payload.begin(), payload.end());
}

Bytes stream_of(const std::vector<Frame>& frames) {
  Bytes stream;
  for (const Frame& frame : frames) append(stream, frame);
  return stream;
}

Bytes text(std::string_view chars) {
  return Bytes(chars.begin(), chars.end());
}

Bytes close_body(std::uint16_t code, std::string_view reason = {}) {
  // The braces make a string of these two characters; parentheses would read them as a count and a
  // fill character. 3001 becomes 0B B9.
  std::string body{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  body += reason;
  return text(body);
}

// Two fragments of 90 bytes each fit alone but pass this together.
constexpr std::uint64_t kMax = 100;

TEST(WsFramesAsBeast, NamedStreams) {
  const Bytes big(90, 'b');
  struct Case {
    const char* name;
    std::vector<Frame> frames;
  };
  const std::vector<Case> cases = {
      {"two messages then the end", {{0x82, text("hi")}, {0x81, text("caf\xC3\xA9")}}},
      {"fragments with control frames between",
       {{0x02, text("ab")}, {0x89, text("p")}, {0x00, {}}, {0x8A, {}}, {0x80, text("cd")}}},
      {"empty non-final frames", {{0x01, {}}, {0x00, {}}, {0x80, text("x")}}},
      {"close with a code and reason", {{0x82, text("a")}, {0x88, close_body(3001, "bye")}}},
      {"close without a code", {{0x88, {}}}},
      {"close of one byte", {{0x88, {0x03}}}},
      {"close with a reserved code", {{0x88, close_body(1005)}}},
      {"close with a bad reason", {{0x88, close_body(1000, "\xC3")}}},
      {"rsv1", {{0xC2, text("a")}}},
      {"rsv3 on a ping", {{0x99, {}}}},
      {"reserved opcode", {{0x83, {}}}},
      {"reserved control opcode", {{0x8C, {}}}},
      {"fragmented ping", {{0x09, {}}}},
      {"ping of 126", {{0x89, Bytes(126, 'p')}}},
      {"unmasked", {{0x82, text("a"), false}}},
      {"16-bit length of 5", {{0x82, text("abcde"), true, Length::Sixteen}}},
      {"64-bit length of 300", {{0x82, Bytes(300, 'x'), true, Length::SixtyFour}}},
      {"64-bit top bit", {{0x82, {}, true, Length::SixtyFour, 0x8000'0000'0000'0001ULL}}},
      {"continuation first", {{0x80, text("a")}}},
      {"data frame inside a message", {{0x01, text("a")}, {0x82, text("b")}}},
      {"exactly the maximum", {{0x82, Bytes(kMax, 'm')}}},
      {"over the maximum", {{0x82, Bytes(kMax + 1, 'm')}}},
      {"over the maximum in fragments", {{0x02, big}, {0x89, {}}, {0x80, big}}},
      {"over the maximum announced, cut short", {{0x82, {}, true, Length::Sixteen, 5000}}},
      {"bad UTF-8", {{0x81, text("ok \xFF")}}},
      {"UTF-8 split over fragments", {{0x01, text("\xE2\x82")}, {0x80, text("\xAC!")}}},
      {"text ending mid-character", {{0x81, text("a\xE2\x82")}}},
      {"surrogate", {{0x81, text("\xED\xA0\x80")}}},
      {"binary is not checked", {{0x82, text("\xFF\xFE")}}},
      {"cut inside a head", {{0x82, text("a")}}},  // cut below
      {"cut inside a payload", {{0x82, text("abcdef"), true, Length::Shortest, 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes stream = stream_of(c.frames);
    // The frame is seven bytes long, so three leave the two fixed head bytes and one of the four
    // mask bytes.
    if (std::string_view(c.name) == "cut inside a head") stream.resize(3);
    EXPECT_EQ(codec_reads(stream, kMax), beast_reads(stream, kMax));
  }
}

// Beast lets a text message end in the middle of a character when its last frame is empty,
// and carries the unfinished character into the next text message; the codec's loop closes
// with 1007 as for any other text that ends mid-character.
TEST(WsFramesAsBeast, TextEndingOnAnEmptyFrameIsCheckedToo) {
  const Bytes stream = stream_of({{0x01, text("a\xC3")}, {0x80, {}}, {0x81, text("\xA9")}});
  bool beast_skips_finish = false;
  const Outcome ours = codec_reads(stream, kMax, &beast_skips_finish);
  EXPECT_TRUE(beast_skips_finish);
  EXPECT_EQ(ours.close_code, static_cast<std::uint16_t>(CloseCode::BadPayload));
  EXPECT_TRUE(ours.messages.empty());
  const Outcome beast = beast_reads(stream, kMax);
  // For Beast the A9 completes the C3 left over from the first message, so both texts pass.
  EXPECT_EQ(beast.messages.size(), 2U);
  EXPECT_FALSE(beast.close_code);
}

// A random client frame: mostly well formed and in order (`open`: a message is in
// progress), with every kind of fault now and then.
Frame random_frame(std::mt19937& random, bool& open) {
  auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
  // Returns a copy, so a vector written inline at the call may be gone afterwards.
  auto pick = [&](auto const& options) { return options[random() % options.size()]; };
  Frame frame;
  static const std::vector<std::uint8_t> any{0, 1, 2, 3, 7, 8, 9, 10, 11, 15};
  static const std::vector<std::uint8_t> control_opcodes{8, 9, 9, 10, 10};
  // Later draws override earlier ones: first the opcode that fits the order, then perhaps a
  // control frame, then perhaps any opcode regardless of order.
  std::uint8_t opcode = open ? 0 : pick(std::vector<std::uint8_t>{1, 2});
  if (chance(25)) opcode = pick(control_opcodes);
  if (chance(5)) opcode = pick(any);
  const bool control = opcode >= 8;
  const bool fin = control ? !chance(3) : chance(70);
  // Control frames may stand between fragments, so they leave the message's state alone.
  if (!control && opcode < 3) open = !fin;
  frame.first = static_cast<std::uint8_t>((fin ? 0x80 : 0) | opcode);
  if (chance(2)) frame.first |= pick(std::vector<std::uint8_t>{0x40, 0x20, 0x10});
  frame.masked = !chance(2);
  if (chance(3)) frame.length = chance(50) ? Length::Sixteen : Length::SixtyFour;

  static const std::vector<std::string> pieces{
      "a",    "hello ", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xC3",
      "\xA9", "\xE2",   "\x82\xAC", "\xFF",         "\xED\xA0\x80",     "\xF4\x90\x80\x80"};
  if (opcode == 8 && chance(85)) {
    static const std::vector<std::uint16_t> codes{1000, 1001, 1002, 1004, 1005, 1006, 1011,
                                                  1014, 1016, 2999, 3000, 4999, 999,  0};
    frame.payload = chance(10) ? Bytes{0x03} : close_body(pick(codes));
    if (chance(40)) {
      const std::string reason = pick(pieces);
      frame.payload.insert(frame.payload.end(), reason.begin(), reason.end());
    }
  } else {
    // Forty pieces of mostly three bytes make about 120, past the two smaller message limits used
    // below.
    const std::size_t count = chance(10) ? 40 : random() % 6;
    for (std::size_t i = 0; i < count; ++i) {
      // Some pieces are parts of a character that a neighbour may complete, even in the next
      // fragment: C3 then A9, or E2 then 82 AC.
      const std::string piece = chance(80) ? "abc" : pick(pieces);
      frame.payload.insert(frame.payload.end(), piece.begin(), piece.end());
    }
    // 126 is one byte more than a control frame may carry.
    if (chance(5)) frame.payload.resize(control ? 126 : 130, 'z');
  }
  // The reader takes the bytes of any following frames as the rest of this payload.
  if (chance(2)) frame.announced = frame.payload.size() + 1 + random() % 300;  // cut short
  return frame;
}

TEST(WsFramesAsBeast, RandomStreams) {
  // The fixed seed repeats the same streams in each run, so a failing round can be reproduced.
  std::mt19937 random(20261218);
  int compared = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<Frame> frames(1 + random() % 6);
    // Carried from frame to frame within one stream and started anew for the next.
    bool open = false;
    for (Frame& frame : frames) frame = random_frame(random, open);
    Bytes stream = stream_of(frames);
    // Cuts one stream in ten at any point, from empty to its full length.
    if (random() % 10 == 0) stream.resize(random() % (stream.size() + 1));
    const std::uint64_t max_message = std::vector<std::uint64_t>{20, 100, 1000}[random() % 3];
    bool beast_skips_finish = false;
    const Outcome ours = codec_reads(stream, max_message, &beast_skips_finish);
    if (beast_skips_finish) continue;
    ++compared;
    ASSERT_EQ(ours, beast_reads(stream, max_message)) << "round " << round;
  }
  // Keeps the skipped rounds few: at most 99 of the 3000 may be left out.
  EXPECT_GT(compared, 2900);
}

}  // namespace
}  // namespace ty::server::ws
