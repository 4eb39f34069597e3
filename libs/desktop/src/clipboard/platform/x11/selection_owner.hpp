#pragma once
// Serves the CLIPBOARD selection while this program owns it: answers other
// programs' requests for TARGETS, UTF8_STRING, TEXT and STRING, and sends
// texts larger than one piece in pieces (INCR), one piece each time the
// requestor deletes the property it read.
#include <xcb/xcb.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clipboard/platform/x11/xcb_link.hpp"

namespace ty::desktop::x11 {

class SelectionOwner {
 public:
  using Clock = std::chrono::steady_clock;

  // `piece_bytes` is capped by the server's request size; a transfer whose
  // requestor stays silent for `stall_timeout` is given up.
  SelectionOwner(XcbLink& link, std::size_t piece_bytes, Clock::duration stall_timeout);

  bool owns() const { return text_ != nullptr; }
  // The owned text (UTF-8); only while owns().
  const std::string& text() const { return *text_; }

  // After the server made our window the owner at `since`.
  void take(std::string text, xcb_timestamp_t since);
  // Another program owns the clipboard now (its notice may still be on its
  // way); transfers under way finish.
  void lose();

  // Each returns true when the event was the owner's.
  bool on_event(const xcb_generic_event_t& event);

  // When the oldest running transfer runs out of time, if any runs.
  std::optional<Clock::time_point> next_deadline() const;
  void drop_stalled(Clock::time_point now);

 private:
  struct Transfer {
    xcb_window_t requestor;
    xcb_atom_t property;
    xcb_atom_t type;
    std::shared_ptr<const std::string> data;
    std::size_t offset = 0;
    Clock::time_point deadline;
  };

  void on_request(const xcb_selection_request_event_t& request);
  // Places the data on the requestor's property, at once or as INCR.
  void serve(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type,
             const std::shared_ptr<const std::string>& data);
  void on_property_deleted(const xcb_property_notify_event_t& event);
  void stop_watching(xcb_window_t requestor);

  XcbLink& link_;
  std::size_t piece_bytes_;
  Clock::duration stall_timeout_;
  std::shared_ptr<const std::string> text_;
  std::shared_ptr<const std::string> latin1_;  // made on the first STRING request
  xcb_timestamp_t since_ = XCB_CURRENT_TIME;
  std::vector<Transfer> transfers_;
};

}  // namespace ty::desktop::x11
