/*
 * Keeps a multimap that finds rows by fingerprint in step with a queue that remembers the order of
 * adding. Adding fills both; forgetting walks the queue from its front and takes each entry out of
 * both.
 */
#include "nonce_index.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "ty/crypto/crypto.hpp"

namespace ty::server {

NonceIndex::NonceIndex() {
  ty::crypto::fill_random(key_);
}

std::uint64_t NonceIndex::fingerprint(std::string_view public_key_hex,
                                      std::string_view nonce_hex) const {
  // The signer key's length, the signer key and the nonce. Stored keys and nonces are 64
  // and 32 digits; longer ones (never stored) take a heap buffer.
  std::array<std::uint8_t, 8 + 64 + 32> small;
  std::string large;
  const std::size_t size = 8 + public_key_hex.size() + nonce_hex.size();
  std::uint8_t* text = small.data();
  if (size > small.size()) {
    large.resize(size);
    text = reinterpret_cast<std::uint8_t*>(large.data());
  }
  // The length keeps the boundary in the hashed bytes: key "ab" with nonce "c" and key "a" with
  // nonce "bc" join to the same text, but start with 2 and 1.
  const std::uint64_t key_size = public_key_hex.size();
  std::memcpy(text, &key_size, 8);
  std::memcpy(text + 8, public_key_hex.data(), public_key_hex.size());
  std::memcpy(text + 8 + public_key_hex.size(), nonce_hex.data(), nonce_hex.size());
  return sip_hash(key_, std::span<const std::uint8_t>(text, size));
}

void NonceIndex::add(std::uint64_t fingerprint, std::int64_t row, std::int64_t seen_ms) {
  rows_.emplace(fingerprint, row);
  order_.push_back(Added{fingerprint, row, seen_ms});
}

std::int64_t NonceIndex::forget_seen_before(std::int64_t seen_ms) {
  std::int64_t highest = 0;
  while (!order_.empty() && order_.front().seen_ms < seen_ms) {
    const Added& added = order_.front();
    highest = std::max(highest, added.row);
    auto [first, last] = rows_.equal_range(added.fingerprint);
    for (auto it = first; it != last; ++it) {
      // Several rows may share a fingerprint, so only the pair with this row goes.
      if (it->second == added.row) {
        rows_.erase(it);
        break;
      }
    }
    order_.pop_front();
  }
  return highest;
}

// The hash key stays, so fingerprints taken earlier remain usable.
void NonceIndex::clear() {
  rows_.clear();
  order_.clear();
}

}  // namespace ty::server
