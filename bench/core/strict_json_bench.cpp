// Reading cost of the strict JSON reader, next to nlohmann::json::parse of the
// same text (the floor it is built on), for the two shapes the session sees
// most: one record with a large base64 payload, and many small records.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "ty/core/strict_json.hpp"

namespace {

std::string payload_record(std::size_t payload_bytes) {
  return "{\"seq\": 123456, \"width\": 1920, \"height\": 1080, \"jpegBase64\": \"" +
         std::string(payload_bytes, 'A') + "\", \"timestampUnixMs\": 1797482940123}";
}

std::string many_records(int count) {
  std::string text = "[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ",";
    text += "{\"name\": \"file-" + std::to_string(i) +
            ".txt\", \"size\": " + std::to_string(i * 4096) +
            ", \"isDir\": false, \"modifiedUnixMs\": 1797482940123}";
  }
  return text + "]";
}

auto strict_parse(const std::string& text) {
  return ty::core::json::parse(text);
}
auto nlohmann_parse(const std::string& text) {
  return nlohmann::json::parse(text);
}

template <class Parse>
void measure(benchmark::State& state, const std::string& text, Parse parse) {
  for (auto _ : state) {
    auto value = parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_StrictParse_Payload(benchmark::State& state) {
  measure(state, payload_record(static_cast<std::size_t>(state.range(0))), strict_parse);
}
void BM_NlohmannParse_Payload(benchmark::State& state) {
  measure(state, payload_record(static_cast<std::size_t>(state.range(0))), nlohmann_parse);
}
void BM_StrictParse_Records(benchmark::State& state) {
  measure(state, many_records(static_cast<int>(state.range(0))), strict_parse);
}
void BM_NlohmannParse_Records(benchmark::State& state) {
  measure(state, many_records(static_cast<int>(state.range(0))), nlohmann_parse);
}

BENCHMARK(BM_StrictParse_Payload)->Arg(350'000);
BENCHMARK(BM_NlohmannParse_Payload)->Arg(350'000);
BENCHMARK(BM_StrictParse_Records)->Arg(1000);
BENCHMARK(BM_NlohmannParse_Records)->Arg(1000);

}  // namespace
