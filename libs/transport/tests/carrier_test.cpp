/*
 * Checks length-prefixed framing over a connected TCP socket pair. Raw sends put hand-built
 * prefixes on the wire, so read_frame meets lengths that write_frame refuses to produce, and
 * write_frame is held to the same limit of 400064 body bytes. After a refusal, each test reads one
 * more frame to prove that the stream still stands at a frame boundary.
 */
#include "ty/transport/carrier.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include <sys/socket.h>

#include "relay_test_support.hpp"

namespace ty::transport {
namespace {

using testing::bytes_of;
using namespace std::literals;

std::vector<std::uint8_t> with(std::vector<std::uint8_t> bytes, std::string_view more) {
  bytes.insert(bytes.end(), more.begin(), more.end());
  return bytes;
}

void send_raw(const Socket& socket, const std::vector<std::uint8_t>& bytes) {
  ASSERT_EQ(::send(socket.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

// Big-endian, most significant byte first: 400065 becomes 00 06 1A C1.
std::vector<std::uint8_t> length_prefix(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

TEST(Carrier, ReadsAcceptedLengthsAndRefusesOthersWithoutReadingOn) {
  auto [near, far] = testing::tcp_pair();

  // 0 and 400065 are refused; the bytes after them stay unread.
  send_raw(near, length_prefix(0));
  send_raw(near, length_prefix(400065));
  send_raw(near, with(length_prefix(2), "ok"sv));
  // Length 0 is reported as TooBig too, the same error as a length over the limit.
  for (int i = 0; i < 2; ++i) {
    auto refused = read_frame(far);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, PathError::Kind::Protocol);
    EXPECT_EQ(refused.error().frame, FrameError::TooBig);
  }
  auto small = read_frame(far);
  ASSERT_TRUE(small);
  EXPECT_EQ(*small, bytes_of("ok"sv));

  // The largest record: a write of 400064 bytes is a 400068-byte record.
  std::thread writer(
      [&near] { ASSERT_TRUE(write_frame(near, std::vector<std::uint8_t>(400064, 7))); });
  // The record may not fit in the socket buffers, so this thread has to read while the other
  // writes.
  auto largest = read_frame(far);
  // Join before asserting: a failed ASSERT returns, and destroying a joinable thread ends the
  // process.
  writer.join();
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), 400064u);

  // A stream that ends inside the body is an I/O error.
  send_raw(near, with(length_prefix(10), "abc"sv));
  ::shutdown(near.fd(), SHUT_WR);
  // The prefix promised 10 bytes, but 3 arrive before the end of the stream.
  auto cut = read_frame(far);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, PathError::Kind::Io);
}

TEST(Carrier, WriteRefusesOversizedFramesBeforeWritingAnything) {
  auto [near, far] = testing::tcp_pair();
  auto refused = write_frame(near, std::vector<std::uint8_t>(400065));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, PathError::Kind::Protocol);
  EXPECT_EQ(refused.error().frame, FrameError::TooBig);

  ASSERT_TRUE(write_frame(near, bytes_of("x"sv)));
  auto next = read_frame(far);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, bytes_of("x"sv));  // nothing of the refused frame came first
}

}  // namespace
}  // namespace ty::transport
