#pragma once
// The proof nonces of the database, found by signer key and nonce in memory, so that
// the nonce table needs no index of its own on them: its rows are appended in the
// order they come, and a claim changes the table's last page instead of a page at a
// random place of an index (the pages a commit writes to the log).
//
// An entry only says which row (by rowid) may hold a key's nonce; the caller reads the
// row to be sure. So an entry left behind by an insert that was rolled back, or one
// whose rowid was given again to another row, does no harm. What must hold is the
// other way round: every row the table holds within the proof window has an entry,
// because rows are added here as they are inserted and the table is read in whole
// when the database opens (and again when another process changed it).
//
// Entries are found through a keyed hash of key and nonce, so that nobody who
// chooses nonces can pile them up on one hash bucket. Used by the holder of the
// writer's turn alone.
#include <array>
#include <cstdint>
#include <deque>
#include <string_view>
#include <unordered_map>

#include "sip_hash.hpp"

namespace ty::server {

class NonceIndex {
 public:
  NonceIndex();  // draws the key of the hash

  // What a key's nonce is found by.
  std::uint64_t fingerprint(std::string_view public_key_hex, std::string_view nonce_hex) const;

  // Calls `visit(row)` for each row that may hold the nonce of this fingerprint until it
  // returns true; returns whether one did.
  template <typename Visit>
  bool any_row(std::uint64_t fingerprint, Visit visit) const {
    auto [first, last] = rows_.equal_range(fingerprint);
    for (auto it = first; it != last; ++it) {
      if (visit(it->second)) return true;
    }
    return false;
  }

  void add(std::uint64_t fingerprint, std::int64_t row, std::int64_t seen_ms);
  // Forgets the entries of rows seen before the time, in the order they were added up
  // to the first one seen later (a clock set back keeps a few a little longer).
  // Returns the highest rowid forgotten, 0 for none.
  std::int64_t forget_seen_before(std::int64_t seen_ms);
  void clear();
  std::size_t size() const { return rows_.size(); }

 private:
  struct Added {
    std::uint64_t fingerprint;
    std::int64_t row;
    std::int64_t seen_ms;
  };
  SipKey key_{};
  std::unordered_multimap<std::uint64_t, std::int64_t> rows_;  // fingerprint -> rowid
  std::deque<Added> order_;                                    // oldest first
};

}  // namespace ty::server
