/*
 * Serves clipboard text to other X11 clients while this program owns the CLIPBOARD selection. The
 * owner is given text with take, after which on_event routes selection requests, loss of ownership
 * and property deletions. Short text is written to the requestor's property at once; longer text
 * goes in pieces by the INCR protocol, each sent when the requestor deletes the previous one.
 * Running transfers are kept in a list with deadlines, so the event loop should use next_deadline
 * and drop_stalled to discard requestors that stop reading.
 */
#include "clipboard/platform/x11/selection_owner.hpp"

#include <algorithm>
#include <array>

#include "clipboard/platform/x11/text_encoding.hpp"

namespace ty::desktop::x11 {
namespace {

// Room for the ChangeProperty request's own fields.
constexpr std::size_t kRequestHeaderBytes = 64;

}  // namespace

// A piece must fit in one request with its header: with a limit of 262144 bytes it is capped at
// 262080. The lower bound of 1 matters because an empty piece ends a transfer. The link's limit
// must be above 64, or the subtraction leaves no valid range.
SelectionOwner::SelectionOwner(XcbLink& link, std::size_t piece_bytes,
                               Clock::duration stall_timeout)
    : link_(link),
      piece_bytes_(
          std::clamp<std::size_t>(piece_bytes, 1, link.max_request_bytes() - kRequestHeaderBytes)),
      stall_timeout_(stall_timeout) {}

// The Latin-1 copy was made from the old text, so it is discarded and rebuilt on demand. Transfers
// already running share the old string and finish with it.
void SelectionOwner::take(std::string text, xcb_timestamp_t since) {
  text_ = std::make_shared<const std::string>(std::move(text));
  latin1_.reset();
  since_ = since;
}

void SelectionOwner::lose() {
  text_.reset();
  latin1_.reset();
}

bool SelectionOwner::on_event(const xcb_generic_event_t& event) {
  switch (event_type(event)) {
    case XCB_SELECTION_REQUEST:
      on_request(reinterpret_cast<const xcb_selection_request_event_t&>(event));
      return true;
    case XCB_SELECTION_CLEAR: {
      const auto& clear = reinterpret_cast<const xcb_selection_clear_event_t&>(event);
      if (clear.selection != link_.atoms().clipboard) return false;
      lose();
      return true;
    }
    case XCB_PROPERTY_NOTIFY: {
      const auto& notify = reinterpret_cast<const xcb_property_notify_event_t&>(event);
      // Our own writes to a watched requestor also raise this event, but with the new-value state;
      // only a deletion asks for the next piece.
      if (notify.state != XCB_PROPERTY_DELETE || notify.window == link_.window()) return false;
      on_property_deleted(notify);
      return true;
    }
    default:
      return false;
  }
}

void SelectionOwner::on_request(const xcb_selection_request_event_t& request) {
  const Atoms& atoms = link_.atoms();
  xcb_selection_notify_event_t answer{};
  answer.response_type = XCB_SELECTION_NOTIFY;
  answer.time = request.time;
  answer.requestor = request.requestor;
  answer.selection = request.selection;
  answer.target = request.target;
  answer.property = XCB_NONE;  // refused unless served below

  // A request made before we took the selection refers to an earlier owner.
  const bool current = request.time == XCB_CURRENT_TIME || request.time >= since_;
  if (owns() && request.selection == atoms.clipboard && request.owner == link_.window() &&
      current) {
    // Old clients name no property; the target's name is used then.
    const xcb_atom_t property = request.property == XCB_NONE ? request.target : request.property;
    // The formats on offer are listed as 32-bit atoms and must match the targets served in the
    // branches below.
    if (request.target == atoms.targets) {
      const std::array<xcb_atom_t, 4> offered = {atoms.targets, atoms.utf8_string, XCB_ATOM_STRING,
                                                 atoms.text};
      xcb_change_property(link_.connection(), XCB_PROP_MODE_REPLACE, request.requestor, property,
                          XCB_ATOM_ATOM, 32, offered.size(), offered.data());
      answer.property = property;
    } else if (request.target == atoms.utf8_string || request.target == atoms.text) {
      // The TEXT target leaves the encoding to the owner, so the reply is typed as UTF8_STRING.
      serve(request.requestor, property, atoms.utf8_string, text_);
      answer.property = property;
    } else if (request.target == XCB_ATOM_STRING) {
      if (!latin1_) latin1_ = std::make_shared<const std::string>(utf8_to_latin1(*text_));
      serve(request.requestor, property, XCB_ATOM_STRING, latin1_);
      answer.property = property;
    }
  }
  // Sent after the property is written, since the requestor reads it on this event. A refusal is
  // sent too, so that the requestor does not wait for an answer.
  xcb_send_event(link_.connection(), 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                 reinterpret_cast<const char*>(&answer));
  xcb_flush(link_.connection());
}

// With pieces of 1000 bytes, 1000 bytes of text go in one write and 1001 start an INCR transfer,
// which first announces the total size and sends no text yet.
void SelectionOwner::serve(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type,
                           const std::shared_ptr<const std::string>& data) {
  xcb_connection_t* connection = link_.connection();
  if (data->size() <= piece_bytes_) {
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, requestor, property, type, 8,
                        static_cast<std::uint32_t>(data->size()), data->data());
    return;
  }
  // Watch the requestor's properties before announcing INCR, so that its
  // first deletion cannot be missed.
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(connection, requestor, XCB_CW_EVENT_MASK, &mask);
  const auto size = static_cast<std::uint32_t>(data->size());
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, requestor, property, link_.atoms().incr,
                      32, 1, &size);
  // A new request on the same window and property replaces the older transfer; otherwise the
  // lookup on deletion would find the stale entry first.
  std::erase_if(transfers_, [&](const Transfer& t) {
    return t.requestor == requestor && t.property == property;
  });
  transfers_.push_back({requestor, property, type, data, 0, Clock::now() + stall_timeout_});
}

// Each deletion sends one piece and renews the deadline. For 2500 bytes in pieces of 1000, four
// deletions bring 1000, 1000, 500 and 0 bytes, and the fourth removes the transfer.
void SelectionOwner::on_property_deleted(const xcb_property_notify_event_t& event) {
  const auto found = std::ranges::find_if(transfers_, [&](const Transfer& t) {
    return t.requestor == event.window && t.property == event.atom;
  });
  if (found == transfers_.end()) return;
  Transfer& transfer = *found;
  const std::size_t piece = std::min(piece_bytes_, transfer.data->size() - transfer.offset);
  // The last piece is followed by an empty one, which ends the transfer.
  xcb_change_property(link_.connection(), XCB_PROP_MODE_REPLACE, transfer.requestor,
                      transfer.property, transfer.type, 8, static_cast<std::uint32_t>(piece),
                      transfer.data->data() + transfer.offset);
  transfer.offset += piece;
  transfer.deadline = Clock::now() + stall_timeout_;
  if (piece == 0) {
    // Copied because erasing invalidates the reference; stop_watching must run after the erase, or
    // it would count this transfer as still active.
    const xcb_window_t requestor = transfer.requestor;
    transfers_.erase(found);
    stop_watching(requestor);
  }
  xcb_flush(link_.connection());
}

// One event mask covers the whole window, so it is cleared only when no other transfer to that
// window remains.
void SelectionOwner::stop_watching(xcb_window_t requestor) {
  const bool still_used =
      std::ranges::any_of(transfers_, [&](const Transfer& t) { return t.requestor == requestor; });
  if (still_used) return;
  const std::uint32_t no_events = XCB_EVENT_MASK_NO_EVENT;
  xcb_change_window_attributes(link_.connection(), requestor, XCB_CW_EVENT_MASK, &no_events);
}

std::optional<SelectionOwner::Clock::time_point> SelectionOwner::next_deadline() const {
  if (transfers_.empty()) return std::nullopt;
  return std::ranges::min(transfers_, {}, &Transfer::deadline).deadline;
}

// A transfer whose deadline equals now is dropped as well. Windows are collected first and
// released after the erase, because stop_watching scans the same list; a window listed twice is
// merely cleared twice.
void SelectionOwner::drop_stalled(Clock::time_point now) {
  std::vector<xcb_window_t> dropped;
  std::erase_if(transfers_, [&](const Transfer& t) {
    if (t.deadline > now) return false;
    dropped.push_back(t.requestor);
    return true;
  });
  for (xcb_window_t requestor : dropped) stop_watching(requestor);
}

}  // namespace ty::desktop::x11
