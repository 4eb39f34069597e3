#pragma once
// The "RCS1" chat signal: exactly five bytes, the tag and one upper-case
// letter: T (typing), I (idle) or O (the chat window was opened).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace ty::protocol {

inline constexpr std::string_view kChatSignalTag = "RCS1";

enum class ChatSignal : std::uint8_t { Typing, Idle, Open };

std::array<std::uint8_t, 5> encode_chat_signal(ChatSignal kind);

// Nothing unless the bytes are exactly a signal frame.
[[nodiscard]] std::optional<ChatSignal> decode_chat_signal(std::span<const std::uint8_t> frame);

// The interface's words "typing", "idle" and "open"; nothing for others.
[[nodiscard]] std::optional<ChatSignal> chat_signal_from_word(std::string_view word);

}  // namespace ty::protocol
