/*
 * Keeps a bounded list of Ed25519 keys in order of use, each with a ready OpenSSL context, and an
 * index from key bytes to list entry; one mutex guards both. prepare() finds the key's entry or
 * builds one with the lock released, then returns a Check that owns its own copy of the context.
 * verify() therefore runs without the lock and without touching shared state. A key that OpenSSL
 * refuses gives a Check whose verify() returns false, and it is not kept.
 */
#include "verifying_keys.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "ty/protocol/display_id.hpp"

namespace ty::server {

namespace verifying_keys_detail {

void ContextFree::operator()(void* context) const {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context));
}

struct Entry {
  std::array<std::uint8_t, 32> key{};
  std::string display_id;
  // Set up for verifying with the key (EVP_DigestVerifyInit) and never used itself:
  // checks verify with copies. It holds the key object.
  Context prototype;

  // Views this entry's own key bytes, so it holds only as long as the entry stays in place. List
  // nodes do not move, which lets index_ use these views as its map keys.
  std::string_view name() const { return {reinterpret_cast<const char*>(key.data()), key.size()}; }
};

}  // namespace verifying_keys_detail

namespace {

using verifying_keys_detail::Context;
using verifying_keys_detail::Entry;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// A verification context for the key, or null when OpenSSL refuses it.
Context set_up(VerifyingKeys::Key key) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return nullptr;
  Context context(EVP_MD_CTX_new());
  if (!context) return nullptr;
  // No digest is named because Ed25519 does its own hashing. The context takes its own reference
  // to the key object, so pkey can be released on return.
  if (EVP_DigestVerifyInit(static_cast<EVP_MD_CTX*>(context.get()), nullptr, nullptr, nullptr,
                           pkey.get()) != 1) {
    return nullptr;
  }
  return context;
}

Context copy_of(const Context& prototype) {
  if (!prototype) return nullptr;
  Context copy(EVP_MD_CTX_new());
  if (!copy || EVP_MD_CTX_copy_ex(static_cast<EVP_MD_CTX*>(copy.get()),
                                  static_cast<const EVP_MD_CTX*>(prototype.get())) != 1) {
    return nullptr;
  }
  return copy;
}

}  // namespace

bool VerifyingKeys::Check::verify(std::string_view message, Signature signature) {
  if (!context_) return false;
  // Moving the context out spends the Check: a second call finds null and returns false.
  const Context context = std::move(context_);
  // OpenSSL returns 1 only for a good signature; 0 and negative error values both count as
  // failure.
  return EVP_DigestVerify(static_cast<EVP_MD_CTX*>(context.get()), signature.data(),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

VerifyingKeys::VerifyingKeys(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)) {}

// Defined here because destroying the list needs the complete Entry, which the header only
// declares.
VerifyingKeys::~VerifyingKeys() = default;

VerifyingKeys::Check VerifyingKeys::prepare(Key key) {
  const std::string_view name(reinterpret_cast<const char*>(key.data()), key.size());
  Check check;
  {
    std::lock_guard lock(mutex_);
    if (auto found = index_.find(name); found != index_.end()) {
      // splice relinks the node without copying it, so the iterators and views in index_ stay
      // valid.
      entries_.splice(entries_.begin(), entries_, found->second);
      check.display_id_ = found->second->display_id;
      // Copied while the lock is held, since another thread could evict this entry as soon as it
      // is released.
      check.context_ = copy_of(found->second->prototype);
      return check;
    }
  }

  // Set up without the lock: the key object and its context are the costly part.
  Entry fresh;
  std::copy(key.begin(), key.end(), fresh.key.begin());
  fresh.display_id = ty::protocol::derive_display_id(key);
  fresh.prototype = set_up(key);
  check.display_id_ = fresh.display_id;
  check.context_ = copy_of(fresh.prototype);
  if (!fresh.prototype) return check;  // nothing worth keeping

  std::lock_guard lock(mutex_);
  if (index_.contains(name)) return check;  // another thread kept it meanwhile
  entries_.push_front(std::move(fresh));
  // Indexed only after the push, so that the view points at the key inside the list node and not
  // at the caller's bytes.
  index_.emplace(entries_.front().name(), entries_.begin());
  if (entries_.size() > capacity_) {
    // The index entry goes first because its map key views the bytes that pop_back frees. With
    // capacity 2, a third key makes the size 3 and drops the one at the back.
    index_.erase(entries_.back().name());
    entries_.pop_back();
  }
  return check;
}

std::size_t VerifyingKeys::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

bool VerifyingKeys::keeps(Key key) const {
  std::lock_guard lock(mutex_);
  return index_.contains({reinterpret_cast<const char*>(key.data()), key.size()});
}

}  // namespace ty::server
