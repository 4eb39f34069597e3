// Sealing and opening session messages beside bare EVP AES-256-GCM over the
// same bytes in the same run. The channel rows (1 KiB and 16 KiB, a link's
// prepared key) are timed batch by batch against EVP with the key set once
// and only the nonce set per message: ratio is the share of that speed the
// channel reaches. The rows of a largest message (350,000 bytes) compare the
// one-shot functions with EVP that sets the key and draws a nonce per call.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <vector>

#include "../support/alloc_counter.hpp"
#include "../support/paired_timing.hpp"
#include "ty/session/e2e_crypto.hpp"
#include "ty/session/session_cipher.hpp"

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

// Seal on a channel link: the prepared key, its nonce counter and the
// associated data buffer, a new message buffer per call (what is sent).
void BM_ChannelSealVsBareEvp(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto key = bench_key();
  const std::vector<std::uint8_t> plaintext(size, 0x42);
  SessionCipher cipher(key.bytes(), kSession);

  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes().data(), nullptr);
  std::vector<std::uint8_t> out(size + 16);
  std::uint8_t nonce[12] = {};
  std::uint64_t counter = 0;
  const auto bare = [&] {
    ++counter;
    std::memcpy(nonce + 4, &counter, sizeof counter);
    int written = 0;
    EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(ctx.get(), out.data(), &written, plaintext.data(),
                      static_cast<int>(plaintext.size()));
    EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &written);
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + plaintext.size());
    benchmark::DoNotOptimize(out.data());
  };
  std::uint64_t seq = 2;
  std::uint64_t sealed_count = 0;
  bool failed = false;
  // Arg 1 set: the one-shot seal_envelope (key schedule and random nonce per
  // message), as the channel sealed before it kept a prepared key.
  const bool one_shot = state.range(1) != 0;
  const auto ours = [&] {
    auto sealed = one_shot ? seal_envelope(key.bytes(), kSession, "client", seq++, plaintext)
                           : cipher.seal("client", seq++, plaintext);
    failed |= !sealed;
    ++sealed_count;
    benchmark::DoNotOptimize(sealed);
  };
  const auto before = bench_support::allocations();
  for (int i = 0; i < 64; ++i) ours();
  state.counters["allocs_per_op"] = bench_support::per_op(before, 64);
  auto times = bench_support::paired(state, 64, bare, ours);
  if (failed) state.SkipWithError("seal failed");
  state.counters["ratio"] = times.speed_share();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 64 * size));
}
BENCHMARK(BM_ChannelSealVsBareEvp)
    ->ArgNames({"bytes", "one_shot"})
    ->Args({1024, 0})
    ->Args({16384, 0})
    ->Args({1024, 1})
    ->Args({16384, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// Opening on a channel link beside bare EVP decryption with the key set once.
void BM_ChannelOpenVsBareEvp(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto key = bench_key();
  const std::vector<std::uint8_t> plaintext(size, 0x42);
  SessionCipher cipher(key.bytes(), kSession);
  const auto sealed = cipher.seal("client", 2, plaintext).value();

  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes().data(), nullptr);
  std::vector<std::uint8_t> out(size);
  const auto bare = [&] {
    int written = 0;
    EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, sealed.data());
    EVP_DecryptUpdate(ctx.get(), out.data(), &written, sealed.data() + 12, static_cast<int>(size));
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16,
                        const_cast<std::uint8_t*>(sealed.data() + 12 + size));
    EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &written);  // the tag fails: no AAD
    benchmark::DoNotOptimize(out.data());
  };
  bool failed = false;
  const auto ours = [&] {
    auto plain = cipher.open("client", 2, sealed);
    failed |= !plain;
    benchmark::DoNotOptimize(plain);
  };
  const auto before = bench_support::allocations();
  for (int i = 0; i < 64; ++i) ours();
  state.counters["allocs_per_op"] = bench_support::per_op(before, 64);
  auto times = bench_support::paired(state, 64, bare, ours);
  if (failed) state.SkipWithError("open failed");
  state.counters["ratio"] = times.speed_share();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 64 * size));
}
BENCHMARK(BM_ChannelOpenVsBareEvp)
    ->Arg(1024)
    ->Arg(16384)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
