// Unmasking a 64 KiB WebSocket payload, the relay's work on every byte a client sends,
// beside a bare memcpy of 64 KiB in the same run: ratio is the share of memcpy's speed
// that unmasking reaches. `start` puts the payload 0 or 1 byte past a 64-byte boundary
// and `offset` is its position in the frame. The Beast row times the byte-wise loop the
// relay used before (websocket::detail::mask_inplace, this file being built at -O3 as the
// relay's source was) against the same memcpy.
#include <utility>  // before Boost.Asio under g++ 12

#include <benchmark/benchmark.h>

#include <boost/beast/websocket/detail/mask.hpp>
#include <cstring>
#include <vector>

#include "../support/paired_timing.hpp"
#include "ws_frames.hpp"

namespace {

constexpr std::size_t kPayload = 64 * 1024;
constexpr std::array<std::uint8_t, 4> kMask{0x5A, 0x0F, 0xC3, 0x81};
constexpr int kBatch = 64;

struct Buffers {
  std::vector<std::uint8_t> source = std::vector<std::uint8_t>(kPayload + 64, 0x42);
  std::vector<std::uint8_t> target = std::vector<std::uint8_t>(kPayload + 64, 0);
  std::uint8_t* at(std::vector<std::uint8_t>& bytes, std::size_t start) {
    const auto address = reinterpret_cast<std::uintptr_t>(bytes.data());
    return bytes.data() + ((64 - address % 64) % 64) + start;
  }
};

void report(benchmark::State& state, const bench_support::PairedTimes& times) {
  state.counters["ratio"] = times.speed_share();
  state.counters["memcpy_GBps"] = kPayload / times.limit_us / 1e3;
  state.counters["unmask_GBps"] = kPayload / times.ours_us / 1e3;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBatch * kPayload));
}

void BM_UnmaskVsMemcpy(benchmark::State& state) {
  const auto start = static_cast<std::size_t>(state.range(0));
  const auto offset = static_cast<std::uint64_t>(state.range(1));
  Buffers buffers;
  std::uint8_t* const source = buffers.at(buffers.source, start);
  std::uint8_t* const target = buffers.at(buffers.target, start);
  const auto bare = [&] {
    std::memcpy(target, source, kPayload);
    benchmark::ClobberMemory();
  };
  const auto ours = [&] {
    ty::server::ws::unmask({source, kPayload}, kMask, offset);
    benchmark::ClobberMemory();
  };
  report(state, bench_support::paired(state, kBatch, bare, ours));
}
BENCHMARK(BM_UnmaskVsMemcpy)
    ->ArgNames({"start", "offset"})
    ->Args({0, 0})
    ->Args({1, 3})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_BeastMaskInplaceVsMemcpy(benchmark::State& state) {
  namespace websocket = boost::beast::websocket;
  Buffers buffers;
  std::uint8_t* const source = buffers.at(buffers.source, 0);
  std::uint8_t* const target = buffers.at(buffers.target, 0);
  websocket::detail::prepared_key key;
  websocket::detail::prepare_key(key, 0x81C30F5A);
  const auto bare = [&] {
    std::memcpy(target, source, kPayload);
    benchmark::ClobberMemory();
  };
  const auto beast = [&] {
    websocket::detail::mask_inplace(boost::asio::mutable_buffer(source, kPayload), key);
    benchmark::ClobberMemory();
  };
  report(state, bench_support::paired(state, kBatch, bare, beast));
}
BENCHMARK(BM_BeastMaskInplaceVsMemcpy)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
