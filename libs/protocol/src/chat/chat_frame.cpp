/*
 * Converts a chat message to and from its frame, a tag followed by a JSON object. Decoding goes
 * through tag, JSON syntax, typed members and then content, and stops at the first failure, whose
 * kind tells which stage refused the frame. Encoding writes the message as it stands, whereas
 * decoding cleans the text again and so does not rely on the sender having done it.
 */
#include "ty/protocol/chat/chat_frame.hpp"

#include "ty/core/strict_json.hpp"
#include "ty/core/text.hpp"
#include "ty/protocol/byte_reader.hpp"
#include "ty/protocol/byte_writer.hpp"
#include "ty/protocol/chat/text_chars.hpp"

namespace ty::protocol {
namespace {

namespace json = core::json;

ChatFrameError unreadable(const json::Error& error) {
  return {ChatFrameErrorKind::Unreadable, json::describe(error)};
}

// Members are read into locals and moved into the message only after the last has been read. With
// several bad members, the first in reading order is the one reported.
std::expected<ChatMessage, ChatFrameError> read_message(const json::Value& root) {
  auto object = root.object("struct ChatMessage");
  if (!object) return std::unexpected(unreadable(object.error()));

  ChatMessage message;
  auto message_id = object->required<std::string>("messageId");
  if (!message_id) return std::unexpected(unreadable(message_id.error()));
  auto session_id = object->required<std::string>("sessionId");
  if (!session_id) return std::unexpected(unreadable(session_id.error()));

  // The value itself is fetched, not just its text, because an unknown sender name is reported
  // through invalid_value on it.
  auto sender_value = object->required_value("sender");
  if (!sender_value) return std::unexpected(unreadable(sender_value.error()));
  auto sender_text = (*sender_value)->as<std::string>();
  if (!sender_text) return std::unexpected(unreadable(sender_text.error()));
  auto sender = chat_sender_from_name(*sender_text);
  if (!sender) {
    return std::unexpected(unreadable((*sender_value)->invalid_value("`client` or `viewer`")));
  }

  auto text = object->required<std::string>("text");
  if (!text) return std::unexpected(unreadable(text.error()));

  auto stamp_value = object->required_value("timestampUnixMs");
  if (!stamp_value) return std::unexpected(unreadable(stamp_value.error()));
  auto stamp = (*stamp_value)->as<core::u128>();
  if (!stamp) return std::unexpected(unreadable(stamp.error()));

  message.message_id = std::move(*message_id);
  message.session_id = std::move(*session_id);
  message.sender = *sender;
  message.text = std::move(*text);
  message.timestamp_unix_ms = *stamp;
  return message;
}

}  // namespace

std::string ChatFrameError::text() const {
  switch (kind) {
    case ChatFrameErrorKind::NotChatFrame:
      return "sohbet çerçevesi değil";
    case ChatFrameErrorKind::Unreadable:
      return detail;
    case ChatFrameErrorKind::EmptyText:
      return "boş mesaj";
    case ChatFrameErrorKind::MissingId:
      return "eksik kimlik";
  }
  return detail;
}

std::vector<std::uint8_t> encode_chat_frame(const ChatMessage& message) {
  std::string body;
  // The fixed text with all quotes takes 78 bytes, so 96 leaves 18 for the timestamp's digits.
  // Escapes can still make the body outgrow this.
  body.reserve(message.text.size() + message.message_id.size() + message.session_id.size() + 96);
  body += "{\"messageId\":";
  body += json_string(message.message_id);
  body += ",\"sessionId\":";
  body += json_string(message.session_id);
  // The sender goes in without escaping, as chat_sender_name yields only "client" or "viewer". The
  // free texts go through json_string, which also replaces ill-formed UTF-8.
  body += ",\"sender\":\"";
  body += chat_sender_name(message.sender);
  body += "\",\"text\":";
  body += json_string(message.text);
  body += ",\"timestampUnixMs\":";
  body += core::u128_to_string(message.timestamp_unix_ms);
  body += '}';
  ByteWriter writer(kChatFrameTag.size() + body.size());
  writer.tag(kChatFrameTag).text(body);
  return std::move(writer).take();
}

std::expected<ChatMessage, ChatFrameError> decode_chat_frame(std::span<const std::uint8_t> frame) {
  ByteReader reader(frame);
  // Asks for at least one byte after the tag, so a bare tag is NotChatFrame and not a JSON error.
  if (frame.size() < kChatFrameTag.size() + 1 || !reader.tag(kChatFrameTag)) {
    return std::unexpected(ChatFrameError{ChatFrameErrorKind::NotChatFrame, {}});
  }
  const auto body = reader.rest();
  auto root =
      json::parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!root) return std::unexpected(unreadable(root.error()));
  auto message = read_message(*root);
  if (!message) return message;

  auto text = sanitize_chat_text(message->text);
  if (!text) return std::unexpected(ChatFrameError{ChatFrameErrorKind::EmptyText, {}});
  // Trimming serves the test only: an id of nothing but white space is refused, while one with
  // white space around it is kept as received.
  if (core::trim_white_space(message->message_id).empty() ||
      core::trim_white_space(message->session_id).empty()) {
    return std::unexpected(ChatFrameError{ChatFrameErrorKind::MissingId, {}});
  }
  message->text = std::move(*text);
  return message;
}

}  // namespace ty::protocol
