#pragma once
// A running SHA-256 over the bytes of a file, fed chunk by chunk.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

struct evp_md_ctx_st;

namespace ty::desktop::files {

class Sha256Stream {
 public:
  Sha256Stream();
  Sha256Stream(Sha256Stream&&) noexcept = default;
  Sha256Stream& operator=(Sha256Stream&&) noexcept = default;

  void update(std::span<const std::uint8_t> bytes);
  // Finishes the digest: 64 lower-case hex digits. The stream starts afresh.
  std::string finish_hex();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* context) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> context_;
};

}  // namespace ty::desktop::files
