#pragma once
// One X connection with a hidden window of its own, used by one thread: the
// clipboard's worker. Waiting for events also watches a wake-up descriptor,
// so that the worker notices new work and its stop request.
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "ty/protocol/clipboard/clipboard_message.hpp"

namespace ty::desktop::x11 {

struct FreeDeleter {
  void operator()(void* pointer) const { std::free(pointer); }
};
using EventPtr = std::unique_ptr<xcb_generic_event_t, FreeDeleter>;
template <class T>
using ReplyPtr = std::unique_ptr<T, FreeDeleter>;

// The event's type without the "sent by another client" bit; 0 is an error.
inline std::uint8_t event_type(const xcb_generic_event_t& event) {
  return event.response_type & 0x7F;
}

struct Atoms {
  xcb_atom_t clipboard = XCB_NONE;
  xcb_atom_t utf8_string = XCB_NONE;
  xcb_atom_t text = XCB_NONE;
  xcb_atom_t targets = XCB_NONE;
  xcb_atom_t incr = XCB_NONE;
  // Our window's properties: where converted selections land, and the
  // zero-length append that yields a server time.
  xcb_atom_t transfer = XCB_NONE;
  xcb_atom_t time_probe = XCB_NONE;
};

// An owned file descriptor.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

class XcbLink {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects to `display` ("" for $DISPLAY) and makes the hidden window.
  static std::expected<std::unique_ptr<XcbLink>, protocol::ClipboardError> connect(
      const std::string& display);
  ~XcbLink();
  XcbLink(const XcbLink&) = delete;
  XcbLink& operator=(const XcbLink&) = delete;

  xcb_connection_t* connection() const { return connection_; }
  xcb_window_t window() const { return window_; }
  const Atoms& atoms() const { return atoms_; }
  // The largest request the server takes, in bytes.
  std::size_t max_request_bytes() const { return max_request_bytes_; }
  bool broken() const { return xcb_connection_has_error(connection_) != 0; }

  // Makes wait() return Woken; callable from any thread.
  void wake() const;

  enum class Waited { Event, Timeout, Woken, Broken };
  struct WaitResult {
    Waited what;
    EventPtr event;
  };
  // The next event, or why there is none before `deadline`. Broken at once
  // when the connection failed.
  WaitResult wait(Clock::time_point deadline);
  // For a broken connection: true when woken before `deadline`.
  bool wait_for_wake_up(Clock::time_point deadline) const;

 private:
  XcbLink(xcb_connection_t* connection, xcb_window_t window, Atoms atoms, UniqueFd wake_fd);
  bool take_wake_up() const;

  xcb_connection_t* connection_;
  xcb_window_t window_;
  Atoms atoms_;
  UniqueFd wake_fd_;
  std::size_t max_request_bytes_;
};

}  // namespace ty::desktop::x11
