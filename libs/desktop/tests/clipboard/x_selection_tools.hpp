/*
 * Lets a test look at the clipboard through the X server, as separate clients of it, instead of
 * through the code under test. Child processes start in spawn_with_display and are fed and drained
 * by write_all and read_all; xclip_paste runs one to its end, while XclipOwner keeps one alive for
 * its own lifetime. TestSelectionOwner plays the owner inside the test process: its constructor
 * takes the selection, then a thread answers events until the destructor wakes and joins it. Both
 * owners finish construction only after the server reports a new owner, so a test may read at
 * once.
 */
#pragma once
// Independent checks of the CLIPBOARD selection on a private X server: the
// xclip program, and a small selection owner written here against the X
// protocol that can send its text in pieces (INCR), offer only STRING, or
// never answer.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace ty::desktop::testing {

// A plain handle without a destructor: whoever receives it must close both descriptors and wait
// for the pid.
struct Spawned {
  pid_t pid = -1;
  int input = -1;   // the child's stdin
  int output = -1;  // the child's stdout
};

// Starts `args` with DISPLAY set to `display`.
inline Spawned spawn_with_display(const std::string& display, std::vector<std::string> args) {
  int in[2];
  int out[2];
  // Close-on-exec keeps these ends out of children started at the same time by other threads. A
  // stray copy of a write end would keep a reader from ever seeing end of file.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates made here do not inherit close-on-exec, so the child keeps 0 and 1 while the
  // original ends vanish.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  // The inherited DISPLAY is dropped, so the child finds exactly one entry, the private server's.
  std::vector<std::string> env_text = {"DISPLAY=" + display};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "DISPLAY=", 8) != 0) env_text.emplace_back(*e);
  }
  // Pointers are taken only once env_text is complete; growing it later could move the strings and
  // leave them dangling.
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  Spawned child;
  // The result is itself the error number, zero on success; errno is not used.
  const int rc = posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up the child's ends. If it kept out[1], it would itself count as a writer
  // and read_all would wait forever.
  close(in[0]);
  close(out[1]);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  child.input = in[1];
  child.output = out[0];
  return child;
}

// write may accept only part of the bytes, so the loop continues with the rest.
inline void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n <= 0) throw std::runtime_error("write to child failed");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Returns what arrived up to end of file or an error, so it blocks until the last writer has
// closed its end.
inline std::string read_all(int fd) {
  std::string out;
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return out;
}

struct XclipResult {
  // Stays -1 when the process did not exit normally, for example when a signal ended it.
  int exit_code = -1;
  std::string out;
};

// `xclip -o`: what another program gets when it pastes `target`.
inline XclipResult xclip_paste(const std::string& display, const std::string& target) {
  Spawned child =
      spawn_with_display(display, {"xclip", "-selection", "clipboard", "-o", "-t", target});
  close(child.input);
  XclipResult result;
  // Draining comes before waitpid: a child whose output exceeds the pipe's capacity blocks in
  // write and would never exit.
  result.out = read_all(child.output);
  close(child.output);
  int status = 0;
  waitpid(child.pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// A plain X client of the test's own.
class XClient {
 public:
  explicit XClient(const std::string& display)
      : connection_(xcb_connect(display.c_str(), nullptr)) {
    // xcb_connect returns an object even when it fails, so the error has to be asked for.
    if (xcb_connection_has_error(connection_)) throw std::runtime_error("cannot open " + display);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
  }
  ~XClient() { xcb_disconnect(connection_); }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  xcb_connection_t* connection() const { return connection_; }
  xcb_window_t root() const { return root_; }

  // The 0 means the atom is created if it does not exist yet. Waits for the server's answer.
  xcb_atom_t atom(const char* name) const {
    auto* reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
  }

  // XCB_NONE stands for no owner and also for no reply. Waiting for the reply also ensures that
  // requests sent earlier on this connection have been handled.
  xcb_window_t clipboard_owner() const {
    auto* reply = xcb_get_selection_owner_reply(
        connection_, xcb_get_selection_owner(connection_, atom("CLIPBOARD")), nullptr);
    const xcb_window_t owner = reply != nullptr ? reply->owner : XCB_NONE;
    std::free(reply);
    return owner;
  }

  // Polls the server until the clipboard's owner is neither none nor `old`.
  xcb_window_t wait_for_new_owner(xcb_window_t old = XCB_NONE) const {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < give_up) {
      const xcb_window_t owner = clipboard_owner();
      if (owner != XCB_NONE && owner != old) return owner;
      std::this_thread::yield();
    }
    throw std::runtime_error("nobody took the clipboard");
  }

 private:
  xcb_connection_t* connection_;
  xcb_window_t root_;
};

// `xclip -i` serving `text` from the background until it is destroyed (or
// another program takes the clipboard).
class XclipOwner {
 public:
  XclipOwner(const std::string& display, std::string_view text) {
    XClient probe(display);
    // Taken before xclip starts, so that an owner already present is not mistaken for it.
    const xcb_window_t before = probe.clipboard_owner();
    // With -quiet xclip stays in the foreground, so child_.pid is the process that serves the
    // text. By default it would fork, and the destructor would signal the wrong process.
    child_ = spawn_with_display(display, {"xclip", "-selection", "clipboard", "-i", "-quiet"});
    close(child_.output);
    write_all(child_.input, text);
    // xclip reads its input to the end before taking the selection, so the wait below depends on
    // this close.
    close(child_.input);
    probe.wait_for_new_owner(before);
  }
  ~XclipOwner() {
    // If xclip has already exited after losing the clipboard, its pid remains reserved until
    // waitpid, so the signal cannot hit another process.
    kill(child_.pid, SIGTERM);
    waitpid(child_.pid, nullptr, 0);
  }
  XclipOwner(const XclipOwner&) = delete;
  XclipOwner& operator=(const XclipOwner&) = delete;

 private:
  Spawned child_;
};

// Owns the clipboard on its own connection and thread and answers requests
// in the way the test chooses.
class TestSelectionOwner {
 public:
  enum class Mode {
    Pieces,      // UTF8_STRING, always as INCR in pieces of `piece` bytes
    StringOnly,  // refuses UTF8_STRING, sends the bytes as STRING
    Silent,      // never answers
  };

  TestSelectionOwner(const std::string& display, std::string bytes, Mode mode,
                     std::size_t piece = 4096)
      : client_(display), bytes_(std::move(bytes)), mode_(mode), piece_(piece) {
    xcb_connection_t* c = client_.connection();
    clipboard_ = client_.atom("CLIPBOARD");
    utf8_ = client_.atom("UTF8_STRING");
    incr_ = client_.atom("INCR");
    window_ = xcb_generate_id(c);
    // Never mapped: the window exists only to own the selection and receive its events.
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, client_.root(), 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_set_selection_owner(c, window_, clipboard_, XCB_CURRENT_TIME);
    // Setting the owner has no reply of its own; this query confirms it before any test reads.
    if (client_.clipboard_owner() != window_) throw std::runtime_error("could not own clipboard");
    // Started last, because serve uses the atoms and the window without a lock.
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }

  ~TestSelectionOwner() {
    // The stop must be requested before the wake-up is sent. Otherwise serve could consume the
    // event, see no stop and block again.
    thread_.request_stop();
    // Wakes the serving thread out of its wait.
    xcb_client_message_event_t wake{};
    wake.response_type = XCB_CLIENT_MESSAGE;
    wake.window = window_;
    wake.format = 32;
    wake.type = XCB_ATOM_STRING;
    // With an empty event mask the event goes to the client that created the window, which is this
    // connection. serve ignores its type and just checks the stop token again.
    xcb_send_event(client_.connection(), 0, window_, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&wake));
    xcb_flush(client_.connection());
    thread_.join();
  }

  // Counts refused and unanswered requests too. It is atomic because the test reads it while the
  // thread runs.
  int requests_seen() const { return requests_.load(); }

 private:
  // Tracks one piecewise transfer at a time, in these locals.
  void serve(std::stop_token stop) {
    xcb_connection_t* c = client_.connection();
    xcb_window_t requestor = XCB_NONE;
    xcb_atom_t property = XCB_NONE;
    std::size_t offset = 0;
    bool sending = false;
    while (!stop.stop_requested()) {
      xcb_generic_event_t* event = xcb_wait_for_event(c);
      if (event == nullptr) return;
      // The top bit only marks events sent by another client's SendEvent, so it is masked off.
      const std::uint8_t type = event->response_type & 0x7F;
      if (type == XCB_SELECTION_REQUEST) {
        ++requests_;
        const auto* request = reinterpret_cast<xcb_selection_request_event_t*>(event);
        xcb_selection_notify_event_t answer{};
        answer.response_type = XCB_SELECTION_NOTIFY;
        answer.time = request->time;
        answer.requestor = request->requestor;
        answer.selection = request->selection;
        answer.target = request->target;
        // A notify without a property is a refusal, and this stays so unless a branch below stores
        // data. StringOnly refuses UTF8_STRING this way.
        answer.property = XCB_NONE;
        if (mode_ == Mode::StringOnly && request->target == XCB_ATOM_STRING) {
          xcb_change_property(c, XCB_PROP_MODE_REPLACE, request->requestor, request->property,
                              XCB_ATOM_STRING, 8, bytes_.size(), bytes_.data());
          answer.property = request->property;
        } else if (mode_ == Mode::Pieces && request->target == utf8_) {
          const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
          // Must precede the property and the answer: the requestor's deletions drive the
          // transfer, and one made before this selection would go unseen.
          xcb_change_window_attributes(c, request->requestor, XCB_CW_EVENT_MASK, &mask);
          const auto size = static_cast<std::uint32_t>(bytes_.size());
          // Announces INCR with the total size instead of the text; deleting this property asks
          // for the first piece.
          xcb_change_property(c, XCB_PROP_MODE_REPLACE, request->requestor, request->property,
                              incr_, 32, 1, &size);
          requestor = request->requestor;
          property = request->property;
          offset = 0;
          sending = true;
          answer.property = request->property;
        }
        if (mode_ != Mode::Silent) {
          xcb_send_event(c, 0, request->requestor, XCB_EVENT_MASK_NO_EVENT,
                         reinterpret_cast<const char*>(&answer));
        }
      } else if (type == XCB_PROPERTY_NOTIFY && sending) {
        const auto* notify = reinterpret_cast<xcb_property_notify_event_t*>(event);
        // Our own writes also raise property events, but with the new-value state, so only
        // deletions advance the transfer.
        if (notify->window == requestor && notify->atom == property &&
            notify->state == XCB_PROPERTY_DELETE) {
          // 10,000 bytes at 4096 go out as 4096, 4096, 1808 and then 0; the empty piece tells the
          // requestor that the text is complete.
          const std::size_t n = std::min(piece_, bytes_.size() - offset);
          xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, utf8_, 8, n,
                              bytes_.data() + offset);
          offset += n;
          if (n == 0) sending = false;
        }
      }
      // request and notify point into this event, so it is freed only after both branches.
      std::free(event);
      xcb_flush(c);
    }
  }

  XClient client_;
  std::string bytes_;
  Mode mode_;
  std::size_t piece_;
  xcb_atom_t clipboard_ = XCB_NONE;
  xcb_atom_t utf8_ = XCB_NONE;
  xcb_atom_t incr_ = XCB_NONE;
  xcb_window_t window_ = XCB_NONE;
  std::atomic<int> requests_{0};
  // Declared last, so the other members exist before it starts.
  std::jthread thread_;
};

inline std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

}  // namespace ty::desktop::testing
