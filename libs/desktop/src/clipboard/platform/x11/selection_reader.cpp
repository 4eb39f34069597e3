/*
 * Turns one paste into a chain of X requests and awaited events. read() gets a server time and
 * converts the selection with it, fetch() takes the resulting property whole or passes an INCR
 * transfer to fetch_pieces(), and decode() turns the bytes into UTF-8 by the property's type. All
 * waiting goes through wait_for(), which hands over unrelated events, so the handler must cope
 * with being called in the middle of a read. The steps share the window's one transfer property,
 * so reads must not overlap.
 */
#include "clipboard/platform/x11/selection_reader.hpp"

#include "clipboard/platform/x11/text_encoding.hpp"

namespace ty::desktop::x11 {
namespace {

using protocol::ClipboardError;

// One byte more than the limit, in the 4-byte units of GetProperty.
constexpr std::uint32_t kMaxPropertyUnits = kMaxClipboardBytes / 4 + 1;

// A reader that never stops answering (one small piece a second) cannot keep
// the clipboard busy for longer than this many answer times.
constexpr int kMaxSteps = 10;

// The view points into the reply's own memory, so the bytes must be copied before the reply is
// freed.
std::string_view value_of(const xcb_get_property_reply_t& reply) {
  return {static_cast<const char*>(xcb_get_property_value(&reply)),
          static_cast<std::size_t>(xcb_get_property_value_length(&reply))};
}

}  // namespace

SelectionReader::SelectionReader(XcbLink& link, EventHandler other_events,
                                 std::chrono::milliseconds answer_timeout)
    : link_(link), other_events_(std::move(other_events)), answer_timeout_(answer_timeout) {}

// Null stands for a stop request, a timeout and a broken connection alike; callers cannot tell
// them apart. The deadline is a fixed point in time, so a stream of unrelated events does not
// extend it.
EventPtr SelectionReader::wait_for(const std::function<bool(const xcb_generic_event_t&)>& wanted,
                                   Clock::time_point deadline, std::stop_token& stop) {
  for (;;) {
    auto [what, event] = link_.wait(deadline);
    switch (what) {
      case XcbLink::Waited::Event:
        if (wanted(*event)) return std::move(event);
        if (other_events_) other_events_(*event);
        break;
      case XcbLink::Waited::Woken:
        // wait() has already used up this wake-up. The command behind it is not lost, because the
        // worker looks at its queue before it waits again.
        if (stop.stop_requested()) return nullptr;
        break;  // new work waits until this read is done
      case XcbLink::Waited::Timeout:
      case XcbLink::Waited::Broken:
        return nullptr;
    }
  }
}

std::optional<xcb_timestamp_t> SelectionReader::server_time(std::stop_token stop) {
  const xcb_window_t window = link_.window();
  const xcb_atom_t probe = link_.atoms().time_probe;
  // Appending no bytes leaves the property's content as it is, yet the server still reports the
  // change in a PropertyNotify that carries its own clock.
  xcb_change_property(link_.connection(), XCB_PROP_MODE_APPEND, window, probe, XCB_ATOM_STRING, 8,
                      0, nullptr);
  auto event = wait_for(
      [&](const xcb_generic_event_t& e) {
        if (event_type(e) != XCB_PROPERTY_NOTIFY) return false;
        const auto& notify = reinterpret_cast<const xcb_property_notify_event_t&>(e);
        return notify.window == window && notify.atom == probe;
      },
      Clock::now() + answer_timeout_, stop);
  if (!event) return std::nullopt;
  return reinterpret_cast<const xcb_property_notify_event_t&>(*event).time;
}

std::expected<std::string, ClipboardError> SelectionReader::read(std::stop_token stop) {
  // Both conversions use this one time. It ties the request to a moment on the server's clock, and
  // it lets convert() recognise the answers that belong to this read.
  const auto time = server_time(stop);
  if (!time) return std::unexpected(ClipboardError::Unavailable);
  for (xcb_atom_t target : {link_.atoms().utf8_string, xcb_atom_t{XCB_ATOM_STRING}}) {
    const Answer answer = convert(target, *time, stop);
    // Asking for STRING as well would only cost a second full answer time.
    if (answer.what == Converted::Silent) break;  // an owner that does not answer
    // Only a refusal leads to the next target: once the owner has answered, the outcome of fetch()
    // is final, even when it is an error.
    if (answer.what == Converted::Answered) return fetch(answer.property, stop);
  }
  return std::unexpected(ClipboardError::Unavailable);
}

SelectionReader::Answer SelectionReader::convert(xcb_atom_t target, xcb_timestamp_t time,
                                                 std::stop_token& stop) {
  const xcb_window_t window = link_.window();
  const Atoms& atoms = link_.atoms();
  // Removes what an abandoned read may have left, so that the property holds nothing but this
  // conversion's result.
  xcb_delete_property(link_.connection(), window, atoms.transfer);
  xcb_convert_selection(link_.connection(), window, atoms.clipboard, target, atoms.transfer, time);
  // The target is compared too, so a late answer for UTF8_STRING does not pass for the one to
  // STRING. An owner that puts CurrentTime in its answer is accepted.
  auto event = wait_for(
      [&](const xcb_generic_event_t& e) {
        if (event_type(e) != XCB_SELECTION_NOTIFY) return false;
        const auto& notify = reinterpret_cast<const xcb_selection_notify_event_t&>(e);
        // A late answer to an earlier, abandoned read carries another time.
        return notify.requestor == window && notify.selection == atoms.clipboard &&
               notify.target == target && (notify.time == time || notify.time == XCB_CURRENT_TIME);
      },
      Clock::now() + answer_timeout_, stop);
  if (!event) return {Converted::Silent};
  const auto& notify = reinterpret_cast<const xcb_selection_notify_event_t&>(*event);
  // A notify without a property is how an owner says that it cannot convert to this target.
  if (notify.property == XCB_NONE) return {Converted::Refused};
  return {Converted::Answered, notify.property};
}

std::expected<std::string, ClipboardError> SelectionReader::fetch(xcb_atom_t property,
                                                                  std::stop_token& stop) {
  xcb_connection_t* connection = link_.connection();
  // Reading with delete also starts an INCR transfer: the owner sends its
  // first piece when the INCR property goes away.
  ReplyPtr<xcb_get_property_reply_t> reply(
      xcb_get_property_reply(connection,
                             xcb_get_property(connection, 1, link_.window(), property,
                                              XCB_GET_PROPERTY_TYPE_ANY, 0, kMaxPropertyUnits),
                             nullptr));
  if (!reply) return std::unexpected(ClipboardError::Unavailable);
  if (reply->type == link_.atoms().incr) return fetch_pieces(property, stop);

  const std::string_view value = value_of(*reply);
  // The read asks for 64,001 units, which is 256,004 bytes. A text of 256,001 bytes arrives whole
  // and fails the size test; one of 300,000 leaves 43,996 in bytes_after. The server deletes on
  // reading only when nothing is left over, hence the explicit delete.
  if (reply->bytes_after > 0 || value.size() > kMaxClipboardBytes) {
    xcb_delete_property(connection, link_.window(), property);
    return std::unexpected(ClipboardError::TooLong);
  }
  return decode(reply->type, std::string(value));
}

std::expected<std::string, ClipboardError> SelectionReader::fetch_pieces(xcb_atom_t property,
                                                                         std::stop_token& stop) {
  xcb_connection_t* connection = link_.connection();
  const xcb_window_t window = link_.window();
  // Two limits apply: with an answer time of 2 s, each piece may take 2 s, but no wait goes on
  // past 20 s from here.
  const auto give_up_at = Clock::now() + kMaxSteps * answer_timeout_;
  std::string bytes;
  xcb_atom_t type = XCB_NONE;
  bool too_long = false;
  for (;;) {
    // Each read below deletes the property, which raises a PropertyNotify of its own; the test for
    // a new value keeps that from being taken for the next piece.
    auto event = wait_for(
        [&](const xcb_generic_event_t& e) {
          if (event_type(e) != XCB_PROPERTY_NOTIFY) return false;
          const auto& notify = reinterpret_cast<const xcb_property_notify_event_t&>(e);
          return notify.window == window && notify.atom == property &&
                 notify.state == XCB_PROPERTY_NEW_VALUE;
        },
        std::min(Clock::now() + answer_timeout_, give_up_at), stop);
    if (!event) return std::unexpected(ClipboardError::Unavailable);

    // Deleting along with the read is also the signal for the owner to write its next piece.
    ReplyPtr<xcb_get_property_reply_t> piece(
        xcb_get_property_reply(connection,
                               xcb_get_property(connection, 1, window, property,
                                                XCB_GET_PROPERTY_TYPE_ANY, 0, kMaxPropertyUnits),
                               nullptr));
    if (!piece) return std::unexpected(ClipboardError::Unavailable);
    const std::string_view value = value_of(*piece);
    if (value.empty()) break;  // the owner's empty piece ends the text
    // Set after the test for the end, so decode() gets the type of the last piece that had data,
    // or None when there was none.
    type = piece->type;
    // Past the limit the rest is still taken (and dropped) so that the
    // owner's transfer ends cleanly.
    too_long =
        too_long || piece->bytes_after > 0 || bytes.size() + value.size() > kMaxClipboardBytes;
    if (too_long) {
      // The server keeps a property that was read only in part, and the owner would wait for its
      // deletion before going on.
      if (piece->bytes_after > 0) xcb_delete_property(connection, window, property);
      bytes.clear();
    } else {
      bytes.append(value);
    }
  }
  if (too_long) return std::unexpected(ClipboardError::TooLong);
  return decode(type, std::move(bytes));
}

// The type the owner put on the property decides, not the target that was asked for. Text from
// other programs may be ill-formed UTF-8, so it is repaired here; a type that is not text gives
// Unavailable.
std::expected<std::string, ClipboardError> SelectionReader::decode(xcb_atom_t type,
                                                                   std::string bytes) const {
  if (type == XCB_ATOM_STRING) return latin1_to_utf8(bytes);
  if (type == link_.atoms().utf8_string || type == link_.atoms().text) return repair_utf8(bytes);
  if (type == XCB_NONE && bytes.empty()) return std::string();  // an empty text in pieces
  return std::unexpected(ClipboardError::Unavailable);
}

}  // namespace ty::desktop::x11
