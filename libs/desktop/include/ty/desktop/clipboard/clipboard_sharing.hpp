#pragma once
// Clipboard text sharing between the two ends of a session: pushing this
// end's clipboard to the peer, asking the peer for its clipboard, and
// handling the peer's "RCB1" frames. Every step is reported to the interface
// as a ClipboardShare with the event "clipboard-share".
//
// All of it runs under the session channel's lock (the commands and the
// stream thread hold it), so the program's own clipboard steps are one at a
// time.
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "ty/desktop/app/records.hpp"
#include "ty/desktop/chat/session_ports.hpp"
#include "ty/desktop/clipboard/system_clipboard.hpp"
#include "ty/protocol/clipboard/clipboard_message.hpp"

namespace ty::desktop {

using app::ClipboardShare;

inline constexpr std::string_view kClipboardShareEvent = "clipboard-share";
inline constexpr std::size_t kClipboardPreviewChars = 120;

struct ClipboardHooks {
  EmitUiEvent emit;
  SystemClipboard* clipboard = nullptr;  // none: every access is Unavailable
};

enum class ClipboardStepError : std::uint8_t {
  NotPermitted,    // "Pano paylaşımı izni yok."
  Unavailable,     // "pano erişilemedi"
  TooLong,         // "metin çok uzun"
  PushNotSent,     // "Pano gönderilemedi."
  RequestNotSent,  // "Pano isteği gönderilemedi."
};

std::string_view clipboard_step_error_text(ClipboardStepError error);

// The first 120 characters, followed by "…" when the text is longer.
std::string clipboard_preview(std::string_view text);

// The clipboard's text, sanitised (TooLong over 64,000 characters).
std::expected<std::string, protocol::ClipboardError> read_local_clipboard(
    const ClipboardHooks& hooks);
// Sanitises `text` and writes it; a failed write leaves the clipboard as it was.
std::expected<void, protocol::ClipboardError> write_local_clipboard(const ClipboardHooks& hooks,
                                                                    std::string_view text);

// False when the message could not be encoded or was not sent.
bool send_clipboard_message(const SendSessionMessage& send,
                            const protocol::ClipboardMessage& message);

// Sends this end's clipboard text to the peer: {"send", "sent"} with its
// preview, emitted and returned.
std::expected<ClipboardShare, ClipboardStepError> push_clipboard(const ClipboardHooks& hooks,
                                                                 const SendSessionMessage& send,
                                                                 bool clipboard_permitted);

// Asks the peer for its clipboard text: {"receive", "requested"}, emitted and
// returned. The answer arrives later as a push.
std::expected<ClipboardShare, ClipboardStepError> request_clipboard(const ClipboardHooks& hooks,
                                                                    const SendSessionMessage& send,
                                                                    bool clipboard_permitted);

// A peer's "RCB1" frame (anything else is ignored): a request is answered
// with a push of this end's clipboard, a push is written to it. Refusals are
// reported to this end's interface only, never to the peer.
void handle_clipboard_frame(const ClipboardHooks& hooks, const SendSessionMessage& send,
                            bool clipboard_permitted, std::span<const std::uint8_t> frame);

// Runs `work` with a sender over the open session while holding the session
// channel's lock; false, without running it, when there is no channel or its
// lock is unusable. The application layer provides it.
using WithSessionChannel =
    std::function<bool(const std::function<void(const SendSessionMessage&)>& work)>;

// The stream thread's entry for an "RCB1" frame: handle_clipboard_frame under
// the channel lock; dropped without a record when there is no channel.
void on_clipboard_frame(const ClipboardHooks& hooks, const WithSessionChannel& with_channel,
                        bool clipboard_permitted, std::span<const std::uint8_t> frame);

}  // namespace ty::desktop
