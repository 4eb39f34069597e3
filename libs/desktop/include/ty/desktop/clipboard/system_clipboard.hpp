#pragma once
// The system clipboard's text, as clipboard sharing reads and writes it.
//
// On Linux this is the X11 CLIPBOARD selection, served and read by a thread
// with its own X connection and a hidden window, never through the windows'
// main loop: the session's stream thread calls it while it holds the channel
// lock, which the main thread's commands also take.
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "ty/protocol/clipboard/clipboard_message.hpp"

namespace ty::desktop {

class SystemClipboard {
 public:
  virtual ~SystemClipboard() = default;

  // The clipboard's current text as UTF-8 (ill-formed bytes become U+FFFD),
  // unchecked for length; Unavailable when there is no text or it could not
  // be read. Only the first 256,000 bytes are taken: more than that is
  // TooLong, since it cannot be 64,000 characters or fewer.
  virtual std::expected<std::string, protocol::ClipboardError> read_text() = 0;

  // Makes `text` the clipboard's content; Unavailable when that failed.
  virtual std::expected<void, protocol::ClipboardError> write_text(std::string_view text) = 0;
};

struct SystemClipboardOptions {
  // The X display to connect to; empty: $DISPLAY.
  std::string display;
  // How long the clipboard's owner may take to answer each step of a read.
  std::chrono::milliseconds answer_timeout{1000};
  // Texts larger than this go to a reader in pieces of this size (the X
  // INCR protocol), and never more than the server takes in one request.
  std::size_t piece_bytes = 32 * 1024;
};

// Connects to the system clipboard; Unavailable when that is not possible
// (no X server).
std::expected<std::unique_ptr<SystemClipboard>, protocol::ClipboardError> open_system_clipboard(
    const SystemClipboardOptions& options = {});

}  // namespace ty::desktop
