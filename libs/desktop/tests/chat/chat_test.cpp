// Two ends of a session in one process: each end's sends land in the other
// end's inbox, which its "stream thread" (the test) dispatches.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ty/desktop/chat/chat.hpp"
#include "ty/protocol/chat/chat_frame.hpp"
#include "ty/protocol/chat/chat_signal.hpp"

namespace {

using namespace ty::desktop;
using ty::core::u128;
using ty::protocol::ChatMessage;
using ty::protocol::ChatSender;
using Bytes = std::vector<std::uint8_t>;

// The defaulted comparison lets tests check a whole event list at once, including its order and
// that nothing extra was emitted.
struct Event {
  std::string name;
  std::string payload;
  bool operator==(const Event&) const = default;
};

// One end with everything chat needs from its surroundings. The hooks capture this, so an End has
// to stay where it was built; a copy would carry hooks that still write to the first object.
struct End {
  explicit End(std::string role_name) : role(std::move(role_name)) {}

  std::string role;
  bool chat_permitted = true;
  ChatHistory history;
  std::vector<Event> events;
  int windows_opened = 0;
  std::deque<Bytes> inbox;
  // A fixed clock in Unix milliseconds. Tests set it directly, which makes timestamps in the
  // expected JSON predictable.
  u128 now = 1'700'000'000'000;
  ChatHooks hooks{[this](std::string_view name, std::string payload) {
                    events.push_back({std::string(name), std::move(payload)});
                  },
                  [this] { ++windows_opened; }, [this] { return now; }};

  std::size_t stored() { return (*history.lock())->size(); }
};

// Joins the two ends. send() puts frames in the peer's inbox and nothing happens there until
// deliver() is called, so a test can look at the state between sending and receiving.
struct Session {
  End client{"client"};
  End viewer{"viewer"};
  bool link_up = true;
  const std::string session_id = "5f0c2a1e-9b7d-4c3a-8e21-0d4b6f8a9c10";

  // Builds the send function for messages that go to the given peer. It reads link_up at each
  // call, so a test can cut the link later, and it copies the bytes because the span does not own
  // them.
  SendSessionMessage to(End& peer) {
    return [this, &peer](std::span<const std::uint8_t> message) {
      if (!link_up) return false;
      peer.inbox.emplace_back(message.begin(), message.end());
      return true;
    };
  }

  std::expected<ChatMessageView, ChatSendError> send(End& from, std::string_view text) {
    // The ends are told apart by address, so the argument must be this session's own client or
    // viewer.
    End& peer = &from == &client ? viewer : client;
    return send_chat(from.hooks, to(peer), session_id, from.history, from.role, from.chat_permitted,
                     text);
  }

  // What the stream thread does with each message in its inbox.
  void deliver(End& end) {
    while (!end.inbox.empty()) {
      // Every queued message must be taken by chat, even one that is swallowed for lack of
      // permission; a false result fails the test.
      EXPECT_TRUE(
          dispatch_chat_message(end.hooks, end.history, end.chat_permitted, end.inbox.front()));
      end.inbox.pop_front();
    }
  }
};

Bytes bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// The view for a frame that could not be read. Its fields are empty or 0, since nothing from a
// broken frame is passed on, and just the status and the error text are filled in.
const std::string kFailedView =
    R"({"messageId":"","sessionId":"","sender":"","text":"","timestampUnixMs":0,)"
    R"("status":"failed","error":"Geçersiz sohbet mesajı."})";

TEST(Chat, MessageTravelsToThePeerWithItsExactTimestamp) {
  Session s;
  // 2^70 + 3: beyond 64 bits, kept exactly.
  s.viewer.now = u128{1'180'591'620'717} * u128{1'000'000'000} + u128{411'303'427};
  auto sent = s.send(s.viewer, "  Merhaba, yardım eder misiniz?\n");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->status, "sent");
  EXPECT_EQ(sent->sender, "viewer");
  EXPECT_EQ(sent->text, "Merhaba, yardım eder misiniz?");
  EXPECT_EQ(sent->session_id, s.session_id);
  ASSERT_EQ(s.viewer.events.size(), 1u);
  // The sender's own event carries the same JSON as the returned view, so the window and the
  // caller show one message.
  EXPECT_EQ(s.viewer.events[0], (Event{"chat-message", app::to_json_text(*sent)}));
  EXPECT_EQ(s.viewer.windows_opened, 0);

  s.deliver(s.client);
  const std::string received = R"({"messageId":")" + sent->message_id + R"(","sessionId":")" +
                               s.session_id +
                               R"(","sender":"viewer","text":"Merhaba, yardım eder misiniz?",)"
                               R"("timestampUnixMs":1180591620717411303427,"status":"received",)"
                               R"("error":null})";
  // An incoming message is followed by a typing event that is off, which ends any typing sign
  // still showing for the peer.
  EXPECT_EQ(s.client.events, (std::vector<Event>{{"chat-message", received},
                                                 {"chat-typing", R"({"active":false})"}}));
  EXPECT_EQ(s.client.windows_opened, 1);

  // Both ends keep the same message and list it as "stored".
  for (End* end : {&s.client, &s.viewer}) {
    auto listed = list_chat_messages(end->history);
    ASSERT_EQ(listed.size(), 1u);
    // Apart from the status, the stored copy must equal what was sent, down to the message id and
    // the timestamp.
    auto expected = *sent;
    expected.status = "stored";
    EXPECT_EQ(app::to_json_text(listed[0]), app::to_json_text(expected));
  }
  EXPECT_EQ(app::to_json_text(list_chat_messages(s.client.history)),
            "[" + app::to_json_text(list_chat_messages(s.viewer.history)[0]) + "]");
}

TEST(Chat, HistoryKeepsTheNewestHundredAndDropsRepeatedIds) {
  Session s;
  // One more than the history holds: "mesaj 0" is dropped on both ends, which leaves 1 to 100.
  for (int i = 0; i < 101; ++i) ASSERT_TRUE(s.send(s.client, "mesaj " + std::to_string(i)));
  s.deliver(s.viewer);
  for (End* end : {&s.client, &s.viewer}) {
    auto listed = list_chat_messages(end->history);
    ASSERT_EQ(listed.size(), 100u);
    EXPECT_EQ(listed.front().text, "mesaj 1");
    EXPECT_EQ(listed.back().text, "mesaj 100");
  }

  // The same id again, even with another text: the first copy stays where it
  // was, but each receipt is still reported.
  ChatMessage first{"dup-id", s.session_id, ChatSender::Client, "ilk", 1};
  ChatMessage again = first;
  again.text = "ikinci";
  s.viewer.events.clear();
  // The frames go straight into the inbox because send_chat() takes no id from its caller, and
  // this case needs two messages with the same one.
  s.viewer.inbox = {ty::protocol::encode_chat_frame(first), ty::protocol::encode_chat_frame(again)};
  s.deliver(s.viewer);
  auto listed = list_chat_messages(s.viewer.history);
  ASSERT_EQ(listed.size(), 100u);
  EXPECT_EQ(listed.back().text, "ilk");
  // Storing "ilk" pushed out "mesaj 1". Had the repeat been stored as well, "mesaj 2" would be
  // gone too.
  EXPECT_EQ(listed.front().text, "mesaj 2");
  // Each received message gives two events, the message and the typing reset, so index 2 is the
  // message event of the second frame.
  ASSERT_EQ(s.viewer.events.size(), 4u);
  EXPECT_NE(s.viewer.events[2].payload.find(R"("text":"ikinci")"), std::string::npos);
  EXPECT_NE(s.viewer.events[2].payload.find(R"("status":"received")"), std::string::npos);
}

TEST(Chat, DeniedWhenChatIsNotPermitted) {
  Session s;
  s.client.chat_permitted = false;
  EXPECT_EQ(s.send(s.client, "selam").error(), ChatSendError::NotPermitted);
  EXPECT_TRUE(s.viewer.inbox.empty());
  EXPECT_TRUE(s.client.events.empty());

  // The peer's message is reported without its text, not stored, and does not
  // bring up the window; its signals are swallowed.
  auto sent = s.send(s.viewer, "gizli metin");
  // Permission is checked at each end by itself: the viewer still has it, so its send succeeds
  // although the client will refuse the message.
  ASSERT_TRUE(sent);
  for (auto kind : {ty::protocol::ChatSignal::Open, ty::protocol::ChatSignal::Typing,
                    ty::protocol::ChatSignal::Idle}) {
    const auto signal = ty::protocol::encode_chat_signal(kind);
    s.client.inbox.emplace_back(signal.begin(), signal.end());
  }
  s.deliver(s.client);
  // Ids, sender and timestamp are kept in the denied record and the text is blanked. No typing
  // event follows it, unlike for an accepted message.
  const std::string denied = R"({"messageId":")" + sent->message_id + R"(","sessionId":")" +
                             s.session_id +
                             R"(","sender":"viewer","text":"","timestampUnixMs":1700000000000,)"
                             R"("status":"denied","error":"Sohbet izni yok."})";
  EXPECT_EQ(s.client.events, (std::vector<Event>{{"chat-message", denied}}));
  EXPECT_EQ(s.client.stored(), 0u);
  EXPECT_EQ(s.client.windows_opened, 0);
}

TEST(Chat, FailedSendsLeaveNoTrace) {
  Session s;
  struct Case {
    std::string text;
    std::string session_id;
    bool link_up;
    ChatSendError error;
  };
  // The first text needs its explicit length of 5, since a C string would end at the first NUL.
  // Spaces, tabs and NULs alone count as an empty message. The id of 65 letters is one over the
  // limit, and the blank id is empty once trimmed.
  const std::vector<Case> cases = {
      {std::string(" \0\t\0 ", 5), s.session_id, true, ChatSendError::InvalidMessage},
      {"merhaba", std::string(65, 'a'), true, ChatSendError::InvalidMessage},
      {"merhaba", "   ", true, ChatSendError::InvalidMessage},
      {"merhaba", s.session_id, false, ChatSendError::NotSent},
  };
  for (const auto& c : cases) {
    s.link_up = c.link_up;
    // send_chat() is called directly because Session::send() would pass the session's own id and
    // the end's own permission.
    auto sent = send_chat(s.client.hooks, s.to(s.viewer), c.session_id, s.client.history, "client",
                          true, c.text);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), c.error);
  }
  EXPECT_TRUE(s.viewer.inbox.empty());
  EXPECT_TRUE(s.client.events.empty());
  // This covers the cut link as well: a valid message that could not be sent must not stay in the
  // history.
  EXPECT_EQ(s.client.stored(), 0u);
  EXPECT_EQ(chat_send_error_text(ChatSendError::NotSent), "Sohbet mesajı gönderilemedi.");

  // A 64-byte session id (after trimming) is fine.
  s.link_up = true;
  EXPECT_TRUE(send_chat(s.client.hooks, s.to(s.viewer), " " + std::string(64, 'a') + " ",
                        s.client.history, "client", true, "x"));
}

TEST(Chat, UnreadableFramesAreReportedOnceAndChangeNothing) {
  struct Case {
    std::string frame;
    bool is_chat;  // taken by chat's dispatch at all
  };
  // Frames with the chat tag belong to chat even when the rest is broken: no body, no members, a
  // capital in the sender, the byte 0xC0, which UTF-8 does not use, or a fraction as timestamp.
  // Another tag, a malformed signal or a cut-off tag is left to others.
  const std::vector<Case> cases = {
      {"RCH1", true},
      {"RCH1{}", true},
      {"RCH1{\"messageId\":\"a\",\"sessionId\":\"b\",\"sender\":\"Viewer\",\"text\":\"x\","
       "\"timestampUnixMs\":1}",
       true},
      {"RCH1{\"messageId\":\"a\",\"sessionId\":\"b\",\"sender\":\"viewer\",\"text\":\"x\xC0\","
       "\"timestampUnixMs\":1}",
       true},
      {"RCH1{\"messageId\":\"a\",\"sessionId\":\"b\",\"sender\":\"viewer\",\"text\":\"x\","
       "\"timestampUnixMs\":1.5}",
       true},
      {"RCH2{}", false},
      {"RCS1t", false},
      {"RCS1TT", false},
      {"RC", false},
  };
  // Without permission a broken frame is still reported as failed, not as denied, so the frame is
  // read before permission matters.
  for (bool permitted : {true, false}) {
    for (const auto& c : cases) {
      End end("client");
      end.chat_permitted = permitted;
      EXPECT_EQ(dispatch_chat_message(end.hooks, end.history, permitted, bytes_of(c.frame)),
                c.is_chat)
          << c.frame;
      if (c.is_chat) {
        EXPECT_EQ(end.events, (std::vector<Event>{{"chat-message", kFailedView}})) << c.frame;
      } else {
        EXPECT_TRUE(end.events.empty()) << c.frame;
      }
      EXPECT_EQ(end.stored(), 0u);
      EXPECT_EQ(end.windows_opened, 0);
    }
  }
}

TEST(Chat, OversizedIncomingTextIsCut) {
  End end("client");
  ChatMessage long_one{"id", "sess", ChatSender::Viewer, "", 5};
  // 2,500 letters of two bytes each make 5,000 bytes. The message is shortened and kept, not
  // refused.
  for (int i = 0; i < 2500; ++i) long_one.text += "ğ";
  handle_chat_frame(end.hooks, end.history, true, ty::protocol::encode_chat_frame(long_one));
  auto listed = list_chat_messages(end.history);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].text.size(), 4000u);  // 2,000 two-byte letters
}

TEST(Chat, SignalsBecomeTypingEventsAndOpenTheWindow) {
  End end("client");
  using ty::protocol::ChatSignal;
  for (auto kind : {ChatSignal::Typing, ChatSignal::Idle, ChatSignal::Open}) {
    EXPECT_TRUE(handle_chat_signal(end.hooks, true, ty::protocol::encode_chat_signal(kind)));
  }
  // Open adds no typing event, and the window count of 1 shows that Typing and Idle do not open
  // the window.
  EXPECT_EQ(end.events, (std::vector<Event>{{"chat-typing", R"({"active":true})"},
                                            {"chat-typing", R"({"active":false})"}}));
  EXPECT_EQ(end.windows_opened, 1);
  EXPECT_FALSE(handle_chat_signal(end.hooks, true, bytes_of("RCH1{}")));
}

TEST(Chat, PoisonedHistoryNeverStopsChat) {
  Session s;
  ASSERT_TRUE(s.send(s.client, "önce"));
  try {
    // The guard is destroyed while the exception unwinds, and that marks the history as poisoned.
    // The catch keeps the failure inside the test.
    auto guard = s.client.history.lock();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(s.client.history.is_poisoned());
  auto sent = s.send(s.client, "sonra");
  ASSERT_TRUE(sent);
  // The message goes out and is reported although the history cannot be used; the list then reads
  // as empty instead of failing.
  EXPECT_EQ(s.client.events.back().payload, app::to_json_text(*sent));
  EXPECT_TRUE(list_chat_messages(s.client.history).empty());
  clear_chat_history(s.client.history);

  s.deliver(s.viewer);
  // Poisoning stays with the client's history. The viewer has its own, so it receives and stores
  // both messages.
  EXPECT_EQ(list_chat_messages(s.viewer.history).size(), 2u);
  clear_chat_history(s.viewer.history);
  EXPECT_TRUE(list_chat_messages(s.viewer.history).empty());
}

}  // namespace
