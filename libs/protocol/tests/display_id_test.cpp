/*
 * Checks how a display id is derived from a key, how ids are formatted and normalised, and how a
 * key's fingerprint is built. The expected values are computed here from SHA-256, so the
 * derivation is compared with a second implementation of the same steps.
 */
#include "ty/protocol/display_id.hpp"

#include <gtest/gtest.h>

#include "ty/crypto/crypto.hpp"

namespace ty::protocol {
namespace {

TEST(DisplayId, DerivedFromTheKeyAlwaysNineDigits) {
  // Known answer: SHA-256("tessary-display-id-v1" || 32 zero bytes), first 8 bytes
  // big-endian, mod 900000000, plus 100000000.
  const ty::crypto::Key32 zero{};
  std::vector<std::uint8_t> input(kDisplayIdLabel.begin(), kDisplayIdLabel.end());
  input.insert(input.end(), zero.begin(), zero.end());
  const ty::crypto::Digest32 digest = ty::crypto::sha256(input);
  std::uint64_t n = 0;
  // The shift binds tighter than the or, so each round moves n up one byte and adds the next; the
  // first digest byte ends up highest.
  for (int i = 0; i < 8; ++i) n = n << 8 | digest[static_cast<std::size_t>(i)];
  // The remainder is at most 899,999,999, so the sum lies between 100,000,000 and 999,999,999:
  // nine digits with no leading zero.
  EXPECT_EQ(derive_display_id(zero), std::to_string(n % 900000000 + 100000000));

  // Random keys check the stored form over many values, not just one known answer.
  for (int i = 0; i < 200; ++i) {
    const std::string id = derive_display_id(ty::crypto::random_key32());
    EXPECT_TRUE(is_stored_display_id(id)) << id;
  }
}

TEST(DisplayId, FormattingAndNormalising) {
  struct Case {
    std::string input;
    std::string formatted;
    std::optional<std::string> normalized;
  };
  // Formatting groups only a bare run of nine digits and returns other input unchanged.
  // Normalising strips spaces and dashes and then also refuses a leading zero, so 012345678 can be
  // formatted but not normalised.
  const std::vector<Case> cases = {
      {"123456789", "123 456 789", "123456789"},
      {"123-456-789", "123-456-789", "123456789"},
      {"123 456 789", "123 456 789", "123456789"},
      {"012345678", "012 345 678", std::nullopt},
      {"12345678", "12345678", std::nullopt},
      {"12345", "12345", std::nullopt},
      {"1234a6789", "1234a6789", std::nullopt},
      {"", "", std::nullopt},
      // Digits of other scripts are not ASCII digits.
      {"12345678\xd9\xa9", "12345678\xd9\xa9", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(format_display_id(c.input), c.formatted);
    EXPECT_EQ(normalize_display_id(c.input), c.normalized);
  }
}

TEST(DisplayId, FingerprintIsSixteenLowerHexDigitsOfSha256) {
  ty::crypto::Key32 bytes{};
  bytes[0] = 1;
  const std::string fp = fingerprint_hex(bytes);
  // Eight digest bytes at two hex digits each give the 16 digits.
  EXPECT_EQ(fp,
            core::encode_hex(std::span<const std::uint8_t>(ty::crypto::sha256(bytes)).first(8)));
  EXPECT_EQ(fp.size(), 16u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace ty::protocol
