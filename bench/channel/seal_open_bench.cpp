// Sealing and opening a largest session message (350,000 bytes) beside bare
// EVP AES-256-GCM over the same bytes in the same run: the bare cipher is the
// limit, the difference is what key set-up per call, the random nonce, the
// associated data and the copies cost.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <vector>

#include "ty/session/e2e_crypto.hpp"

namespace {

using namespace ty::session;

const std::string kSession = "0123456789abcdef0123456789abcdef";

SessionKey bench_key() {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return SessionKey(bytes);
}

std::vector<std::uint8_t> message() {
  return std::vector<std::uint8_t>(kMaxPlaintext, 0x42);
}

void BM_BareEvpAes256GcmEncrypt(benchmark::State& state) {
  const auto key = bench_key();
  const auto plaintext = message();
  std::vector<std::uint8_t> out(plaintext.size() + 16);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  std::uint8_t nonce[12];
  for (auto _ : state) {
    RAND_bytes(nonce, sizeof nonce);
    int written = 0;
    EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes().data(), nonce);
    EVP_EncryptUpdate(ctx.get(), out.data(), &written, plaintext.data(),
                      static_cast<int>(plaintext.size()));
    EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &written);
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + plaintext.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plaintext.size()));
}
BENCHMARK(BM_BareEvpAes256GcmEncrypt)->Unit(benchmark::kMicrosecond);

void BM_SealEnvelope(benchmark::State& state) {
  const auto key = bench_key();
  const auto plaintext = message();
  std::uint64_t seq = 2;
  for (auto _ : state) {
    auto sealed = seal_envelope(key.bytes(), kSession, "client", seq++, plaintext);
    if (!sealed) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(sealed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plaintext.size()));
}
BENCHMARK(BM_SealEnvelope)->Unit(benchmark::kMicrosecond);

void BM_OpenEnvelope(benchmark::State& state) {
  const auto key = bench_key();
  const auto sealed = seal_envelope(key.bytes(), kSession, "client", 2, message()).value();
  for (auto _ : state) {
    auto plain = open_envelope(key.bytes(), kSession, "client", 2, sealed);
    if (!plain) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(plain);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMaxPlaintext));
}
BENCHMARK(BM_OpenEnvelope)->Unit(benchmark::kMicrosecond);

// The HTTP envelope form: sealing plus the hex text of 700 KB.
void BM_SealEnvelopeHex(benchmark::State& state) {
  const auto key = bench_key();
  const auto plaintext = message();
  for (auto _ : state) {
    auto envelope = seal_envelope_hex(key.bytes(), kSession, "client", 2, plaintext);
    benchmark::DoNotOptimize(envelope);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plaintext.size()));
}
BENCHMARK(BM_SealEnvelopeHex)->Unit(benchmark::kMicrosecond);

void BM_OpenEnvelopeHex(benchmark::State& state) {
  const auto key = bench_key();
  const auto envelope = seal_envelope_hex(key.bytes(), kSession, "client", 2, message()).value();
  for (auto _ : state) {
    auto plain = open_envelope_hex(key.bytes(), kSession, "client", envelope);
    if (!plain) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(plain);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMaxPlaintext));
}
BENCHMARK(BM_OpenEnvelopeHex)->Unit(benchmark::kMicrosecond);

}  // namespace
