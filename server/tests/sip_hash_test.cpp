// SipHash-2-4 against the reference vectors of its authors (key 00..0f, message the
// bytes 00, 01, ... of the given length): an empty message and one that ends mid-word.
#include <gtest/gtest.h>

#include <vector>

#include "sip_hash.hpp"

namespace ty::server {
namespace {

TEST(SipHash, MatchesTheReferenceVectors) {
  SipKey key;
  for (std::uint8_t i = 0; i < 16; ++i) key[i] = i;
  struct Case {
    std::size_t length;
    std::uint64_t hash;
  };
  for (const Case& c : {Case{0, 0x726fdb47dd0e0e31ULL}, Case{15, 0xa129ca6149be45e5ULL}}) {
    std::vector<std::uint8_t> message(c.length);
    for (std::size_t i = 0; i < c.length; ++i) message[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(sip_hash(key, message), c.hash) << c.length;
  }
}

}  // namespace
}  // namespace ty::server
