#pragma once
// Ed25519 verifying keys of recent signers, kept ready to verify with. A device signs
// every poll with the same key, and setting OpenSSL up for a key (its key object, the
// verification context, the algorithm look-ups behind them) costs a tenth of a check
// on top of the check itself. Each kept key holds a verification context set up once;
// a check copies it, which is cheap, and verifies on the caller's thread.
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ty::server {

namespace verifying_keys_detail {
struct Entry;
struct ContextFree {
  void operator()(void* context) const;
};
// An EVP_MD_CTX, owned.
using Context = std::unique_ptr<void, ContextFree>;
}  // namespace verifying_keys_detail

class VerifyingKeys {
 public:
  using Key = std::span<const std::uint8_t, 32>;
  using Signature = std::span<const std::uint8_t, 64>;

  // One key's check, ready to run on the caller's thread.
  class Check {
   public:
    // The display ID this key derives (as ty::protocol::derive_display_id).
    const std::string& display_id() const { return display_id_; }
    // Whether signature is the key's Ed25519 signature of message. Once per Check.
    bool verify(std::string_view message, Signature signature);

   private:
    friend class VerifyingKeys;
    std::string display_id_;
    verifying_keys_detail::Context context_;  // null when OpenSSL refused the key
  };

  // Keeps at most `capacity` keys (at least one); the least recently used goes first.
  explicit VerifyingKeys(std::size_t capacity);
  ~VerifyingKeys();
  VerifyingKeys(const VerifyingKeys&) = delete;
  VerifyingKeys& operator=(const VerifyingKeys&) = delete;

  // The check for `key`, from the kept key or a newly kept one. Safe from any thread.
  Check prepare(Key key);

  // Keys kept now, and whether `key` is one of them.
  std::size_t size() const;
  bool keeps(Key key) const;

 private:
  using Entries = std::list<verifying_keys_detail::Entry>;

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  Entries entries_;                                                // most recently used first
  std::unordered_map<std::string_view, Entries::iterator> index_;  // views into entries_
};

}  // namespace ty::server
