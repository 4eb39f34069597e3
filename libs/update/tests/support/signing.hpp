#pragma once
// Test signing keys for update manifests, made fresh for each test run.
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ty::update::testing {

class TestSigner {
 public:
  TestSigner();  // a new Ed25519 key pair; throws when OpenSSL fails
  ~TestSigner();
  TestSigner(const TestSigner&) = delete;
  TestSigner& operator=(const TestSigner&) = delete;

  std::string public_key_hex() const;
  // 128 lower-case hex digits.
  std::string sign_hex(std::string_view message) const;
  // `manifest` with "signatureHex" set to the signature of its canonical
  // signed text, written compactly.
  std::string signed_manifest(nlohmann::json manifest) const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
};

// A manifest for one package, without signature.
nlohmann::json one_package_manifest(std::string_view url, std::string_view sha256_hex,
                                    std::string_view version = "0.2.0",
                                    std::string_view kind = "exe",
                                    std::string_view platform = "linux");

// Lower-case hex SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

}  // namespace ty::update::testing
