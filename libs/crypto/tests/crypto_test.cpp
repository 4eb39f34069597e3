/*
 * Fills a key with 0xaa and checks that zeroize32 leaves only zeros.
 */
#include "ty/crypto/crypto.hpp"

#include <gtest/gtest.h>

namespace ty::crypto {
namespace {

TEST(KeyDecoding, ZeroizeWipesEveryByte) {
  Key32 key;
  key.fill(0xaa);
  zeroize32(key);
  EXPECT_EQ(key, Key32{});
}

}  // namespace
}  // namespace ty::crypto
