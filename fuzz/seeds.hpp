#pragma once
// Seed inputs for the fuzz targets, taken from the cases the unit tests use. The
// program fuzz_seeds writes them as files, one folder per target; binary messages are
// made with the project's own writers so that the seeds follow the wire formats.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ty::fuzz {

class SeedSink {
 public:
  virtual ~SeedSink() = default;
  virtual void add(std::string_view target, std::string_view bytes) = 0;
  void add(std::string_view target, std::span<const std::uint8_t> bytes) {
    add(target, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
};

// One function per group of targets.
void core_seeds(SeedSink& sink);
void link_seeds(SeedSink& sink);    // relay frames, direct link, envelopes, API answers
void stream_seeds(SeedSink& sink);  // frame, stream and input messages
void update_seeds(SeedSink& sink);  // update manifests
void server_seeds(SeedSink& sink);  // requests to the API server

}  // namespace ty::fuzz
