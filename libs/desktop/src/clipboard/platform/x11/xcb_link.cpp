/*
 * Sets up the X connection and merges its socket and an eventfd into one blocking wait. connect()
 * holds each resource in an owning object until the XcbLink takes over, so an early return
 * releases what exists by then. Afterwards the worker calls wait() in a loop, while wake() may add
 * to the eventfd's counter from another thread. An X connection that has failed does not recover;
 * from then on wait_for_wake_up() is the way to sleep.
 */
#include "clipboard/platform/x11/xcb_link.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>
#include <string_view>

namespace ty::desktop::x11 {
namespace {

using protocol::ClipboardError;

struct ConnectionCloser {
  void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using ConnectionPtr = std::unique_ptr<xcb_connection_t, ConnectionCloser>;

// Sends all the requests before it collects the first reply, so the set costs about one round trip
// instead of one for each name. The order of the names must match the fields of Atoms, which are
// filled by position.
std::expected<Atoms, ClipboardError> intern_atoms(xcb_connection_t* connection) {
  constexpr std::array<std::string_view, 7> kNames = {
      "CLIPBOARD",        "UTF8_STRING", "TEXT", "TARGETS", "INCR", "TY_CLIPBOARD_TRANSFER",
      "TY_CLIPBOARD_TIME"};
  std::array<xcb_intern_atom_cookie_t, kNames.size()> cookies{};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    cookies[i] = xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(kNames[i].size()),
                                 kNames[i].data());
  }
  std::array<xcb_atom_t, kNames.size()> atoms{};
  bool complete = true;
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    ReplyPtr<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection, cookies[i], nullptr));
    if (!reply) complete = false;  // every cookie is still collected
    atoms[i] = reply ? reply->atom : XCB_NONE;
  }
  if (!complete) return std::unexpected(ClipboardError::Unavailable);
  return Atoms{atoms[0], atoms[1], atoms[2], atoms[3], atoms[4], atoms[5], atoms[6]};
}

}  // namespace

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    // Without the self-test above, moving an object onto itself would close the descriptor and
    // then keep its number.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

std::expected<std::unique_ptr<XcbLink>, ClipboardError> XcbLink::connect(
    const std::string& display) {
  int screen_number = 0;
  ConnectionPtr connection(
      xcb_connect(display.empty() ? nullptr : display.c_str(), &screen_number));
  // xcb_connect returns an object even when it fails, so the error has to be asked for, and the
  // object still needs its disconnect.
  if (xcb_connection_has_error(connection.get())) {
    return std::unexpected(ClipboardError::Unavailable);
  }
  auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
  // Steps to the screen that the display name selects, such as 1 in ":0.1"; rem reaches 0 when the
  // server has fewer screens.
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) return std::unexpected(ClipboardError::Unavailable);
  const xcb_window_t root = screens.data->root;

  auto atoms = intern_atoms(connection.get());
  if (!atoms) return std::unexpected(atoms.error());

  // Never mapped: it only owns the selection and receives converted texts.
  const xcb_window_t window = xcb_generate_id(connection.get());
  // The server time and the pieces of an INCR transfer are both noticed through PropertyNotify on
  // this window, so reading depends on this mask.
  const std::uint32_t event_mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  auto created = xcb_create_window_checked(connection.get(), XCB_COPY_FROM_PARENT, window, root, 0,
                                           0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                                           XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &event_mask);
  if (ReplyPtr<xcb_generic_error_t> error(xcb_request_check(connection.get(), created)); error) {
    return std::unexpected(ClipboardError::Unavailable);
  }

  // Non-blocking, so that take_wake_up() returns at once when no wake-up is pending.
  UniqueFd wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake_fd.get() < 0) return std::unexpected(ClipboardError::Unavailable);
  return std::unique_ptr<XcbLink>(
      new XcbLink(connection.release(), window, *atoms, std::move(wake_fd)));
}

XcbLink::XcbLink(xcb_connection_t* connection, xcb_window_t window, Atoms atoms, UniqueFd wake_fd)
    : connection_(connection),
      window_(window),
      atoms_(atoms),
      wake_fd_(std::move(wake_fd)),
      // In 4-byte units; BIG-REQUESTS is taken into account when the server has it.
      max_request_bytes_(std::size_t{xcb_get_maximum_request_length(connection)} * 4) {}

XcbLink::~XcbLink() {
  if (!broken()) {
    xcb_destroy_window(connection_, window_);
    xcb_flush(connection_);
  }
  xcb_disconnect(connection_);
}

// Several calls before the worker looks add up in the counter and give a single Woken, so wake-ups
// must not be counted as commands. A write refused because the counter is full loses nothing: a
// wake-up is pending then.
void XcbLink::wake() const {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wake_fd_.get(), &one, sizeof one);
}

namespace {

// Waits for `fds` or the deadline; false on a poll failure.
bool poll_until(std::span<pollfd> fds, XcbLink::Clock::time_point deadline) {
  // Rounded up, since 0.4 ms rounded down would be a timeout of 0 and wait() would spin until the
  // deadline. A wait is cut at 60 seconds, so callers must loop for later deadlines.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - XcbLink::Clock::now()).count();
  const int timeout_ms = static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
  return ::poll(fds.data(), fds.size(), timeout_ms) >= 0 || errno == EINTR;
}

}  // namespace

bool XcbLink::take_wake_up() const {
  std::uint64_t count = 0;
  return ::read(wake_fd_.get(), &count, sizeof count) == sizeof count;
}

XcbLink::WaitResult XcbLink::wait(Clock::time_point deadline) {
  for (;;) {
    if (broken()) return {Waited::Broken, nullptr};
    // Events come before sleeping because xcb may have queued some while it read a reply; poll()
    // sees only the socket and would not report them. Queued events are also delivered after the
    // deadline has passed.
    if (EventPtr event{xcb_poll_for_event(connection_)}) return {Waited::Event, std::move(event)};
    // Requests still in the output buffer must leave before the sleep, or the answer being waited
    // for would never be asked for.
    xcb_flush(connection_);
    if (Clock::now() >= deadline) return {Waited::Timeout, nullptr};

    std::array<pollfd, 2> fds{};
    fds[0] = {wake_fd_.get(), POLLIN, 0};
    fds[1] = {xcb_get_file_descriptor(connection_), POLLIN, 0};
    if (!poll_until(fds, deadline)) return {Waited::Broken, nullptr};
    if ((fds[0].revents & POLLIN) != 0 && take_wake_up()) return {Waited::Woken, nullptr};
  }
}

// The socket is left out, as a connection that hung up would end each poll() at once. False can
// come before the deadline, after 60 seconds or a signal.
bool XcbLink::wait_for_wake_up(Clock::time_point deadline) const {
  std::array<pollfd, 1> fds{};
  fds[0] = {wake_fd_.get(), POLLIN, 0};
  return poll_until(fds, deadline) && (fds[0].revents & POLLIN) != 0 && take_wake_up();
}

}  // namespace ty::desktop::x11
