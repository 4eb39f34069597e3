// The request digest is SHA-256 of "<method> <path>\n<body>", as stored with nonces.
#include <gtest/gtest.h>

#include "request_digest.hpp"
#include "ty/core/hex.hpp"
#include "ty/crypto/crypto.hpp"

namespace ty::server {
namespace {

// The expected value is built by hand and hashed in one call, so a changed separator or order
// shows up as a different hex string.
TEST(RequestDigest, IsTheDigestOfMethodPathAndBodyInOneText) {
  // Declared before the table because the last case's body is a view into it.
  const std::string large(100'000, 'x');
  const struct {
    std::string_view method, path, body;
  } cases[] = {
      {"POST", "/v1/signaling/inbox", R"({"displayId":"123456789"})"},
      {"POST", "/v1/devices/presence", ""},
      {"GET", "/", large},
  };
  for (const auto& c : cases) {
    // An empty body still leaves the newline, so the second case hashes "POST
    // /v1/devices/presence\n".
    const std::string whole =
        std::string(c.method) + " " + std::string(c.path) + "\n" + std::string(c.body);
    EXPECT_EQ(request_digest_hex(c.method, c.path, c.body), core::encode_hex(crypto::sha256(whole)))
        << c.path;
  }
}

}  // namespace
}  // namespace ty::server
