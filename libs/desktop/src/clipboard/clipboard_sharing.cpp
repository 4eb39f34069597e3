/*
 * Shares clipboard text between the two ends of a session, either by pushing the local text or by
 * asking the other end for its own. Outgoing steps check permission, read the clipboard, send a
 * frame and then emit a record for the interface. Incoming frames are decoded and either answered
 * with the local text or written to the local clipboard. Text passes through the protocol's
 * sanitizer on both reading and writing, and the outcome of a tagged frame is emitted as a record.
 */
#include "ty/desktop/clipboard/clipboard_sharing.hpp"

#include <utility>
#include <variant>

#include "ty/protocol/chat/text_chars.hpp"

namespace ty::desktop {
namespace {

using protocol::ClipboardError;

constexpr std::string_view kNotPermitted = "Pano paylaşımı izni yok.";

// Builds a record that carries no text: the preview stays empty and the character count 0. It
// serves requests and failures, while share_of_text serves text that was really moved.
ClipboardShare share(std::string_view direction, std::string_view status,
                     std::optional<std::string> error = std::nullopt) {
  return {std::string(direction), std::string(status), {}, 0, std::move(error)};
}

ClipboardShare share_of_text(std::string_view direction, std::string_view status,
                             std::string_view text) {
  return {std::string(direction), std::string(status), clipboard_preview(text),
          protocol::count_chars(text), std::nullopt};
}

void emit(const ClipboardHooks& hooks, const ClipboardShare& record) {
  if (hooks.emit) hooks.emit(kClipboardShareEvent, app::to_json_text(record));
}

std::string error_text(ClipboardError error) {
  return std::string(protocol::clipboard_error_text(error));
}

// Keeps only the too-long case apart; every other clipboard error is reported as Unavailable.
ClipboardStepError step_error(ClipboardError error) {
  return error == ClipboardError::TooLong ? ClipboardStepError::TooLong
                                          : ClipboardStepError::Unavailable;
}

bool starts_with_tag(std::span<const std::uint8_t> bytes) {
  const auto tag = protocol::kClipboardFrameTag;
  return bytes.size() >= tag.size() &&
         std::string_view(reinterpret_cast<const char*>(bytes.data()), tag.size()) == tag;
}

}  // namespace

std::string_view clipboard_step_error_text(ClipboardStepError error) {
  switch (error) {
    case ClipboardStepError::NotPermitted:
      return kNotPermitted;
    case ClipboardStepError::Unavailable:
      return protocol::clipboard_error_text(ClipboardError::Unavailable);
    case ClipboardStepError::TooLong:
      return protocol::clipboard_error_text(ClipboardError::TooLong);
    case ClipboardStepError::PushNotSent:
      return "Pano gönderilemedi.";
    case ClipboardStepError::RequestNotSent:
      return "Pano isteği gönderilemedi.";
  }
  return kNotPermitted;
}

// The head is a prefix of the text, so a smaller byte size means something was cut off, and only
// then is the ellipsis added. The result can thus be one character longer than
// kClipboardPreviewChars.
std::string clipboard_preview(std::string_view text) {
  const std::string_view head = protocol::first_chars(text, kClipboardPreviewChars);
  std::string preview(head);
  if (head.size() < text.size()) preview += "…";
  return preview;
}

std::expected<std::string, ClipboardError> read_local_clipboard(const ClipboardHooks& hooks) {
  if (hooks.clipboard == nullptr) return std::unexpected(ClipboardError::Unavailable);
  auto text = hooks.clipboard->read_text();
  if (!text) return std::unexpected(text.error());
  return protocol::sanitize_clipboard_text(*text);
}

// The text is cleaned before the clipboard is looked at, so a text error is reported even when no
// clipboard is present.
std::expected<void, ClipboardError> write_local_clipboard(const ClipboardHooks& hooks,
                                                          std::string_view text) {
  auto clean = protocol::sanitize_clipboard_text(text);
  if (!clean) return std::unexpected(clean.error());
  if (hooks.clipboard == nullptr) return std::unexpected(ClipboardError::Unavailable);
  return hooks.clipboard->write_text(*clean);
}

// False covers three cases that callers cannot tell apart: the message could not be encoded, no
// send function is set, or the send itself failed.
bool send_clipboard_message(const SendSessionMessage& send,
                            const protocol::ClipboardMessage& message) {
  auto frame = protocol::encode_clipboard_frame(message);
  return frame && send && send(*frame);
}

std::expected<ClipboardShare, ClipboardStepError> push_clipboard(const ClipboardHooks& hooks,
                                                                 const SendSessionMessage& send,
                                                                 bool clipboard_permitted) {
  if (!clipboard_permitted) return std::unexpected(ClipboardStepError::NotPermitted);
  auto text = read_local_clipboard(hooks);
  if (!text) return std::unexpected(step_error(text.error()));
  if (!send_clipboard_message(send, protocol::ClipboardPush{*text})) {
    return std::unexpected(ClipboardStepError::PushNotSent);
  }
  auto record = share_of_text("send", "sent", *text);
  emit(hooks, record);
  return record;
}

// Success means only that the request went out. The text comes later as a push frame, which
// handle_clipboard_frame applies and reports in a record of its own.
std::expected<ClipboardShare, ClipboardStepError> request_clipboard(const ClipboardHooks& hooks,
                                                                    const SendSessionMessage& send,
                                                                    bool clipboard_permitted) {
  if (!clipboard_permitted) return std::unexpected(ClipboardStepError::NotPermitted);
  if (!send_clipboard_message(send, protocol::ClipboardRequest{})) {
    return std::unexpected(ClipboardStepError::RequestNotSent);
  }
  auto record = share("receive", "requested");
  emit(hooks, record);
  return record;
}

// Decoding comes before the permission check, so a malformed frame is reported as failed even when
// sharing is not permitted. Bytes without the clipboard tag are ignored without a record.
void handle_clipboard_frame(const ClipboardHooks& hooks, const SendSessionMessage& send,
                            bool clipboard_permitted, std::span<const std::uint8_t> frame) {
  if (!starts_with_tag(frame)) return;
  auto message = protocol::decode_clipboard_frame(frame);
  if (!message) {
    emit(hooks, share("receive", "failed", "Geçersiz pano mesajı."));
    return;
  }
  if (!clipboard_permitted) {
    emit(hooks, share("receive", "denied", std::string(kNotPermitted)));
    return;
  }

  // A request reverses the direction: the other end wants our text, so its records say "send"
  // although a frame was received.
  if (std::holds_alternative<protocol::ClipboardRequest>(*message)) {
    auto text = read_local_clipboard(hooks);
    if (!text) {
      emit(hooks, share("send", "failed", error_text(text.error())));
      return;
    }
    if (send_clipboard_message(send, protocol::ClipboardPush{*text})) {
      emit(hooks, share_of_text("send", "sent", *text));
    } else {
      emit(hooks, share("send", "failed", "Pano yanıtı gönderilemedi."));
    }
    return;
  }

  // The variant is a push here, because the request branch above returns on each of its paths.
  const std::string& text = std::get<protocol::ClipboardPush>(*message).text;
  if (auto written = write_local_clipboard(hooks, text); !written) {
    emit(hooks, share("receive", "failed", error_text(written.error())));
    return;
  }
  emit(hooks, share_of_text("receive", "applied", text));
}

// The channel is needed because a request is answered over it. Without with_channel the frame is
// dropped and no record is emitted. The lambda captures by reference, so it must run before
// with_channel returns.
void on_clipboard_frame(const ClipboardHooks& hooks, const WithSessionChannel& with_channel,
                        bool clipboard_permitted, std::span<const std::uint8_t> frame) {
  if (!with_channel) return;
  with_channel([&](const SendSessionMessage& send) {
    handle_clipboard_frame(hooks, send, clipboard_permitted, frame);
  });
}

}  // namespace ty::desktop
