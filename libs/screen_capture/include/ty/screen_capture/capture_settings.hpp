#pragma once
// What the viewer asks of the client's screen stream, and the viewer's report
// on how the stream arrives. The session messages that carry them are written
// and read by the desktop library.
#include <cstdint>
#include <string>

namespace ty::screen_capture {

// Size cap of the picture the client sends. The order is part of the contract.
enum class Resolution : std::uint8_t { p720, p1080, automatic };

// Frame rate the client aims for. The order is part of the contract: the rate
// controller looks fixed rates up by position.
enum class Fps : std::uint8_t { f15, f30, f60, automatic };

// Monitor selector used when a settings record names none.
inline std::string default_monitor() {
  return "primary";
}

// A value-initialised record holds the defaults.
struct CaptureSettings {
  Resolution resolution = Resolution::automatic;
  Fps fps = Fps::automatic;
  std::uint8_t quality = 70;
  std::uint8_t scale_percent = 100;
  std::string monitor = default_monitor();  // "primary", "all" or a decimal index

  friend bool operator==(const CaptureSettings&, const CaptureSettings&) = default;
};

struct StreamFeedback {
  std::uint64_t last_seq = 0;    // sequence number of the last frame message taken
  std::uint32_t latency_ms = 0;  // the viewer's latency estimate
  std::uint32_t viewer_fps = 0;  // pictures per second the viewer shows
  std::uint32_t backlog = 0;     // frame messages of the latest batch beyond the first
  std::uint32_t decode_ms = 0;   // time spent on the latest batch

  friend bool operator==(const StreamFeedback&, const StreamFeedback&) = default;
};

}  // namespace ty::screen_capture
