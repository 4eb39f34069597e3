/*
 * Pins down how a device name is chosen and cleaned, and how a presence record is built, signed
 * and written as JSON. The name tests swap the real process environment through a scoped guard, so
 * each block must end before the next one sets its own values. The signing test follows one record
 * from raw input to a verified signature; the JSON test fills a record by hand, so its expected
 * text is exact.
 */
#include "ty/identity/presence.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace ty::identity {
namespace {

// Sets or unsets the two name variables for one test and restores them after.
class NameEnvironment {
 public:
  NameEnvironment(const char* computer, const char* host) {
    for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
      const char* old = std::getenv(name);
      // Copied into a string because setenv may invalidate the pointer getenv returned. nullopt
      // marks a variable that was unset, so the destructor unsets it again instead of leaving it
      // empty.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    set("COMPUTERNAME", computer);
    set("HOSTNAME", host);
  }
  ~NameEnvironment() {
    for (const auto& [name, value] : saved_) set(name.c_str(), value ? value->c_str() : nullptr);
  }

 private:
  static void set(const char* name, const char* value) {
    // Null unsets, while "" sets an empty variable; the tests below rely on the difference.
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(Presence, DeviceNameFromTheEnvironment) {
  {
    // Neither variable: the system's host name, else the fixed name.
    NameEnvironment env(nullptr, nullptr);
    EXPECT_EQ(default_device_name(std::string("desk-7")), "desk-7");
    EXPECT_EQ(default_device_name(std::nullopt), "Bu bilgisayar");
    EXPECT_EQ(default_device_name(std::string()), "Bu bilgisayar");
    // The byte 0xFF never occurs in UTF-8, so this host name is refused like an empty one.
    EXPECT_EQ(default_device_name(std::string("\xff")), "Bu bilgisayar");
  }
  {
    NameEnvironment env(nullptr, "host");
    EXPECT_EQ(default_device_name(std::string("desk-7")), "host");
  }
  {
    // A variable that is set but empty still wins: the answer is "", not "host".
    NameEnvironment env("", "host");
    EXPECT_EQ(default_device_name(), "");
  }
  {
    NameEnvironment env("\xff\xfe", "host");
    EXPECT_EQ(default_device_name(), "host");
  }
}

TEST(Presence, CleaningFreeText) {
  const std::string eighty(80, 'x');
  EXPECT_EQ(clean_text_field(eighty), std::string(64, 'x'));
  // Control characters vanish without leaving a space and don't count towards the 64: "abc" takes
  // 3, so 61 of the 63 y's remain.
  EXPECT_EQ(clean_text_field("a\tb\nc" + std::string(63, 'y')), "abc" + std::string(61, 'y'));
  EXPECT_EQ(clean_text_field("  " + std::string(62, 'z')), std::string(62, 'z'));
  EXPECT_EQ(clean_text_field(" \x01\x02 \n"), "");
  // The no-break space (U+00A0) and ideographic space (U+3000) at the ends are trimmed too; the
  // inner space stays.
  EXPECT_EQ(clean_text_field("\xc2\xa0Çalışma PC\xe3\x80\x80"), "Çalışma PC");
}

TEST(Presence, RecordSignsTheSevenLineTextOfItsOwnMembers) {
  const DeviceIdentity identity = generate_identity();
  const PresenceRecord record = sign_presence(identity, " Masaüstü\t ", "linux", 1700000000123);
  EXPECT_EQ(record.display_id, identity.display_id);
  EXPECT_EQ(record.public_key_hex, verifying_key_hex(identity));
  EXPECT_EQ(record.device_name, "Masaüstü");
  // 16 random bytes and a 64-byte Ed25519 signature, two hex digits per byte.
  EXPECT_EQ(record.nonce_hex.size(), 32u);
  EXPECT_EQ(record.signature_hex.size(), 128u);
  EXPECT_EQ(record.nonce_hex.find_first_not_of("0123456789abcdef"), std::string::npos);

  const std::string text = presence_signing_string(record);
  // The signed text holds the cleaned name, not the argument, and has no line feed after the
  // nonce.
  EXPECT_EQ(text, "tessary-presence-v1\n" + record.display_id + "\n" + record.public_key_hex +
                      "\nMasaüstü\nlinux\n" + "1700000000123\n" + record.nonce_hex);
  const auto signature = *core::decode_hex(record.signature_hex);
  EXPECT_TRUE(ty::crypto::ed25519_verify(identity.verifying_key(), text, signature));

  // Ed25519 is deterministic and the cleaned name and time are equal, so the signature can differ
  // only through the fresh nonce.
  const PresenceRecord second = sign_presence(identity, "Masaüstü", "linux", 1700000000123);
  EXPECT_NE(second.nonce_hex, record.nonce_hex);
  EXPECT_NE(second.signature_hex, record.signature_hex);
}

TEST(Presence, JsonForms) {
  PresenceRecord record{"123456789", "ab", "Ad \"x\"", "linux", 42, "cd", "ef"};
  EXPECT_EQ(
      serialize_presence_record(record),
      "{\"displayId\":\"123456789\",\"publicKeyHex\":\"ab\",\"deviceName\":\"Ad \\\"x\\\"\","
      "\"osName\":\"linux\",\"timestampUnixMs\":42,\"nonceHex\":\"cd\",\"signatureHex\":\"ef\"}");
  auto value = presence_record_value(record);
  ASSERT_TRUE(value.has_value());
  (*value)["permissions"] = nlohmann::json::object();
  // nlohmann::json sorts members by name, so this order differs from the serialised text above and
  // the added "permissions" lands in the middle.
  EXPECT_EQ(
      value->dump(),
      "{\"deviceName\":\"Ad "
      "\\\"x\\\"\",\"displayId\":\"123456789\",\"nonceHex\":\"cd\",\"osName\":\"linux\","
      "\"permissions\":{},\"publicKeyHex\":\"ab\",\"signatureHex\":\"ef\",\"timestampUnixMs\":42}");
  // 2^64 is one more than the largest unsigned 64-bit integer a JSON value can hold.
  record.timestamp_unix_ms = core::u128{1} << 64;
  EXPECT_EQ(presence_record_value(record).error(), PresenceValueError::TimestampTooLarge);
}

}  // namespace
}  // namespace ty::identity
