#pragma once
// Reads the CLIPBOARD selection from its owner: asks for UTF8_STRING, then
// for STRING when the owner refuses that, and takes texts that arrive in
// pieces (INCR). Every step waits at most `answer_timeout` for the owner;
// events that are not the awaited answer go to `other_events` meanwhile, so
// that this program keeps serving the selection while it reads.
#include <xcb/xcb.h>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "clipboard/platform/x11/xcb_link.hpp"
#include "ty/protocol/clipboard/clipboard_message.hpp"

namespace ty::desktop::x11 {

// A text of more bytes than this has more than 64,000 characters.
inline constexpr std::size_t kMaxClipboardBytes = 64000 * 4;

class SelectionReader {
 public:
  using Clock = std::chrono::steady_clock;
  using EventHandler = std::function<void(const xcb_generic_event_t&)>;

  SelectionReader(XcbLink& link, EventHandler other_events,
                  std::chrono::milliseconds answer_timeout);

  std::expected<std::string, protocol::ClipboardError> read(std::stop_token stop);

  // A current server time, from a zero-length change of our window's
  // property; nothing when it does not come back in time.
  std::optional<xcb_timestamp_t> server_time(std::stop_token stop);

 private:
  enum class Converted { Refused, Answered, Silent };
  struct Answer {
    Converted what;
    xcb_atom_t property = XCB_NONE;
  };

  // The next event for which `wanted` holds, other events handled meanwhile.
  EventPtr wait_for(const std::function<bool(const xcb_generic_event_t&)>& wanted,
                    Clock::time_point deadline, std::stop_token& stop);
  Answer convert(xcb_atom_t target, xcb_timestamp_t time, std::stop_token& stop);
  std::expected<std::string, protocol::ClipboardError> fetch(xcb_atom_t property,
                                                             std::stop_token& stop);
  std::expected<std::string, protocol::ClipboardError> fetch_pieces(xcb_atom_t property,
                                                                    std::stop_token& stop);
  std::expected<std::string, protocol::ClipboardError> decode(xcb_atom_t type,
                                                              std::string bytes) const;

  XcbLink& link_;
  EventHandler other_events_;
  std::chrono::milliseconds answer_timeout_;
};

}  // namespace ty::desktop::x11
