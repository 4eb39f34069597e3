#pragma once
// Random identifiers, bearer secrets and operator password hashes.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ty::server {

// A random UUID version 4 in its 36-character lower-case form.
std::string new_uuid_v4();

// 32 random bytes as 64 lower-case hex digits: operator tokens, claim secrets,
// session tokens and relay tickets.
std::string new_secret_token();

// SHA-256 of the text as 64 lower-case hex digits. Bearer secrets are stored only
// in this form, so a copy of the database does not hand them out.
std::string secret_digest(std::string_view secret);

// A short stand-in for a session id in the logs: the first 12 hex digits of its
// SHA-256. Lines of one session can be matched, but the id, which opens the session's
// endpoints to whoever else holds its ticket, cannot be read back.
std::string session_fingerprint(std::string_view session_id);

// Constant-time comparison of two texts of the same length (false otherwise).
bool equal_secrets(std::string_view a, std::string_view b);

// scrypt with a fresh 16-byte salt; the result carries its parameters:
// "scrypt$<log2 N>$<r>$<p>$<salt hex>$<hash hex>".
std::expected<std::string, std::string> hash_password(std::string_view password, unsigned log2_n);

// Recomputes the hash with the stored parameters and compares in constant time.
// A malformed stored hash never matches.
bool verify_password(std::string_view password, std::string_view stored);

// The log2 N of a stored hash; none when it is not one of ours.
std::optional<unsigned> password_hash_cost(std::string_view stored);

}  // namespace ty::server
