#include "ty/protocol/signed_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ty::protocol {
namespace {

TEST(HandshakeTranscript, FiveLinesWithoutOuterLineFeeds) {
  const std::string session = "0123456789abcdef0123456789ABCDEF";
  EXPECT_EQ(handshake_transcript(session, "ab01", 0, "ff00"),
            "tessary-e2e-handshake-v1\n" + session + "\nab01\n0\nff00");
  // Values go in as given, spaces and letter case included.
  EXPECT_EQ(handshake_transcript("s", "AB cd", 1700000000123, "n"),
            "tessary-e2e-handshake-v1\ns\nAB cd\n1700000000123\nn");
  // The timestamp is a 128-bit count: past 64 bits it still prints in full.
  const core::u128 big = static_cast<core::u128>(1) << 64;
  EXPECT_EQ(handshake_transcript("s", "k", big, "n"),
            "tessary-e2e-handshake-v1\ns\nk\n18446744073709551616\nn");
}

}  // namespace
}  // namespace ty::protocol
