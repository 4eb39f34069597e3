// Hex decoding throughput on random digits of the size of the largest sealed
// envelope (350 KB of ciphertext, 700 KB of hex), next to copying the same
// text (the floor any decoder that reads every byte sits on) and encoding.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ty/core/hex.hpp"

namespace {

constexpr std::size_t kEnvelopeBytes = 350000 + 16;

std::vector<std::uint8_t> random_bytes(std::size_t size) {
  std::mt19937 generator(7);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<std::uint8_t> bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(byte(generator));
  return bytes;
}

// Mixed letter case, as a peer may send it.
std::string random_digits(std::size_t bytes) {
  std::string text = ty::core::encode_hex(random_bytes(bytes));
  for (std::size_t i = 0; i < text.size(); i += 3)
    if (text[i] >= 'a') text[i] = static_cast<char>(text[i] - 'a' + 'A');
  return text;
}

void BM_DecodeHexEnvelope(benchmark::State& state) {
  const std::string text = random_digits(kEnvelopeBytes);
  for (auto _ : state) {
    auto bytes = ty::core::decode_hex(text);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeHexEnvelope);

void BM_CopyHexEnvelope(benchmark::State& state) {
  const std::string text = random_digits(kEnvelopeBytes);
  std::vector<char> copy(text.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), text.data(), text.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CopyHexEnvelope);

void BM_EncodeHexEnvelope(benchmark::State& state) {
  const auto bytes = random_bytes(kEnvelopeBytes);
  for (auto _ : state) {
    auto text = ty::core::encode_hex(bytes);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size() * 2));
}
BENCHMARK(BM_EncodeHexEnvelope);

}  // namespace
