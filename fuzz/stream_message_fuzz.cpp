// The small messages of a screen stream, each from the end that reads it: the monitor
// list ("TYMN") and pong ("TYPG") on the viewer, the capture settings ("TYS1"),
// stream feedback ("TYFB") and ping on the client, and the permission set ("TYP1") on
// both. Each reader checks its own tag; whatever reads writes back to a message that
// reads the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_check.hpp"
#include "ty/desktop/capture_settings.hpp"
#include "ty/protocol/permissions_packet.hpp"
#include "ty/screen_capture/monitor_list.hpp"
#include "ty/screen_capture/ping.hpp"

namespace capture = ty::screen_capture;

namespace {

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);

  if (auto list = capture::parse_monitor_list(bytes)) {
    auto written = capture::encode_monitor_list(*list);
    TY_FUZZ_CHECK(written.has_value());
    auto again = capture::parse_monitor_list(*written);
    TY_FUZZ_CHECK(again.has_value() && *again == *list);
  }

  if (auto ping = capture::parse_ping_or_pong(bytes)) {
    if (ping->kind == capture::PingKind::Ping) {
      TY_FUZZ_CHECK(capture::is_ping(bytes) == ping->first);
      TY_FUZZ_CHECK(same_bytes(capture::encode_ping(ping->first), bytes));
    } else {
      TY_FUZZ_CHECK(same_bytes(capture::encode_pong(ping->first, ping->second), bytes));
    }
  }

  if (auto settings = ty::desktop::parse_capture_settings_message(bytes)) {
    auto written = ty::desktop::encode_capture_settings_message(*settings);
    TY_FUZZ_CHECK(written.has_value());
    auto again = ty::desktop::parse_capture_settings_message(*written);
    TY_FUZZ_CHECK(again.has_value() && *again == *settings);
  }

  if (auto feedback = ty::desktop::parse_stream_feedback_message(bytes)) {
    auto written = ty::desktop::encode_stream_feedback_message(*feedback);
    TY_FUZZ_CHECK(written.has_value());
    auto again = ty::desktop::parse_stream_feedback_message(*written);
    TY_FUZZ_CHECK(again.has_value() && *again == *feedback);
  }

  if (auto permissions = ty::protocol::parse_permissions_packet(bytes)) {
    auto written = ty::protocol::encode_permissions_packet(*permissions);
    TY_FUZZ_CHECK(written.has_value());
    auto again = ty::protocol::parse_permissions_packet(*written);
    TY_FUZZ_CHECK(again.has_value() && *again == *permissions);
  }
  return 0;
}
