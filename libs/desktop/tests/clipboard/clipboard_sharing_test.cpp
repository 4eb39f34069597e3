/*
 * Checks how clipboard text is pushed, requested and answered between two ends, and which record
 * each step shows the user. Most tests use an in-memory clipboard and an End that collects emitted
 * records and sent frames, so one call can be checked for all its effects. Frames do not travel by
 * themselves: a test hands them over, and an answer waits in the answering end's queue. The last
 * test repeats the exchange with real X servers and xclip.
 */
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ty/desktop/clipboard/clipboard_sharing.hpp"
#include "ty/protocol/chat/text_chars.hpp"
#include "ty/testing/xvfb.hpp"
#include "x_selection_tools.hpp"

namespace {

using namespace ty::desktop;
using ty::desktop::testing::repeat;
using ty::protocol::ClipboardError;
using Bytes = std::vector<std::uint8_t>;

// A clipboard in memory that can fail on demand. Reading fails while content is empty of a value,
// which differs from holding an empty string, and a refused write leaves the old content in place.
class FakeClipboard final : public SystemClipboard {
 public:
  std::optional<std::string> content;  // none: reading fails
  bool refuse_writes = false;

  std::expected<std::string, ClipboardError> read_text() override {
    if (!content) return std::unexpected(ClipboardError::Unavailable);
    return *content;
  }
  std::expected<void, ClipboardError> write_text(std::string_view text) override {
    if (refuse_writes) return std::unexpected(ClipboardError::Unavailable);
    content = std::string(text);
    return {};
  }
};

// One end: its clipboard, the records it showed and the frames it sent.
struct End {
  // The clipboard is borrowed and has to outlive this End. The lambdas capture this, so the object
  // must not be copied or moved once built.
  explicit End(SystemClipboard* clipboard) {
    hooks.clipboard = clipboard;
    hooks.emit = [this](std::string_view name, std::string payload) {
      EXPECT_EQ(name, "clipboard-share");
      records.push_back(std::move(payload));
    };
    // With the link down, nothing is queued and the caller sees false, as with a channel that
    // could not send.
    send = [this](std::span<const std::uint8_t> frame) {
      if (!link_up) return false;
      sent.emplace_back(frame.begin(), frame.end());
      return true;
    };
  }

  ClipboardHooks hooks;
  SendSessionMessage send;
  bool link_up = true;
  std::vector<std::string> records;
  std::deque<Bytes> sent;
};

// Builds the exact JSON expected for a record. The texts go in without escaping, so a preview with
// a line feed has to be passed as the two characters \n; a missing error becomes null.
std::string record(std::string_view direction, std::string_view status, std::string_view preview,
                   int chars, std::optional<std::string_view> error) {
  return R"({"direction":")" + std::string(direction) + R"(","status":")" + std::string(status) +
         R"(","preview":")" + std::string(preview) + R"(","chars":)" + std::to_string(chars) +
         R"(,"error":)" + (error ? "\"" + std::string(*error) + "\"" : std::string("null")) + "}";
}

Bytes frame_of(std::string_view text) {
  return {text.begin(), text.end()};
}
// The encoder's result is used unchecked, so this suits texts that are known to be encodable.
Bytes push_frame(std::string_view text) {
  return *ty::protocol::encode_clipboard_frame(ty::protocol::ClipboardPush{std::string(text)});
}
const Bytes kRequest = frame_of(R"(RCB1{"type":"request"})");

TEST(ClipboardSharing, EachIncomingSituationGetsItsRecord) {
  // One character over the limit of 64,000.
  const std::string too_long = repeat("a", 64001);
  // A starting state, one incoming frame, and everything that may change: the records, the
  // clipboard afterwards and the frames sent back. No content stands for a clipboard that cannot
  // be read.
  struct Case {
    const char* name;
    bool permitted;
    std::optional<std::string> content;
    bool refuse_writes;
    bool link_up;
    Bytes frame;
    std::vector<std::string> records;
    std::optional<std::string> content_after;
    std::vector<Bytes> sent;
  };
  // An answered or failed request is recorded as "send", since text would leave this end, but a
  // denied one as "receive". "İstanbul" with its line feed counts 9 characters, although İ takes
  // two bytes. A push of just a NUL is applied as empty text and so clears the clipboard.
  const std::vector<Case> cases = {
      {"request answered",
       true,
       "Merhaba",
       false,
       true,
       kRequest,
       {record("send", "sent", "Merhaba", 7, {})},
       "Merhaba",
       {push_frame("Merhaba")}},
      {"request, clipboard unreadable",
       true,
       std::nullopt,
       false,
       true,
       kRequest,
       {record("send", "failed", "", 0, "pano erişilemedi")},
       std::nullopt,
       {}},
      {"request, clipboard too long",
       true,
       too_long,
       false,
       true,
       kRequest,
       {record("send", "failed", "", 0, "metin çok uzun")},
       too_long,
       {}},
      {"request, answer not sent",
       true,
       "x",
       false,
       false,
       kRequest,
       {record("send", "failed", "", 0, "Pano yanıtı gönderilemedi.")},
       "x",
       {}},
      {"push applied",
       true,
       "eski",
       false,
       true,
       push_frame("İstanbul\n"),
       {record("receive", "applied", "İstanbul\\n", 9, {})},
       "İstanbul\n",
       {}},
      {"push of only NUL",
       true,
       "eski",
       false,
       true,
       frame_of(R"(RCB1{"type":"push","text":"\u0000"})"),
       {record("receive", "applied", "", 0, {})},
       "",
       {}},
      {"push without request, write refused",
       true,
       "eski",
       true,
       true,
       push_frame("yeni"),
       {record("receive", "failed", "", 0, "pano erişilemedi")},
       "eski",
       {}},
      {"request not permitted",
       false,
       "gizli",
       false,
       true,
       kRequest,
       {record("receive", "denied", "", 0, "Pano paylaşımı izni yok.")},
       "gizli",
       {}},
      {"push not permitted",
       false,
       "eski",
       false,
       true,
       push_frame("yeni"),
       {record("receive", "denied", "", 0, "Pano paylaşımı izni yok.")},
       "eski",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clipboard and End are new for each case, so no record or content carries over to the next.
    FakeClipboard clipboard;
    clipboard.content = c.content;
    clipboard.refuse_writes = c.refuse_writes;
    End end(&clipboard);
    end.link_up = c.link_up;
    handle_clipboard_frame(end.hooks, end.send, c.permitted, c.frame);
    EXPECT_EQ(end.records, c.records);
    // Comparing the optional also covers the unreadable clipboard, which has to stay without a
    // value.
    EXPECT_EQ(clipboard.content, c.content_after);
    EXPECT_EQ(std::vector<Bytes>(end.sent.begin(), end.sent.end()), c.sent);
  }
}

TEST(ClipboardSharing, BadFramesAreReportedAndChangeNothing) {
  const std::string failed = record("receive", "failed", "", 0, "Geçersiz pano mesajı.");
  struct Case {
    std::string frame;
    bool reported;  // false: not a clipboard frame at all
  };
  // The reported frames have the right tag but no body, a wrong capital, a missing text, a cut-off
  // UTF-8 character, an extra brace or a text one character too long. Another version digit or a
  // short tag means the frame is not the clipboard's, and it is ignored without a record.
  const std::vector<Case> cases = {
      {"RCB1", true},
      {"RCB1{\"type\":\"Push\",\"text\":\"a\"}", true},
      {"RCB1{\"type\":\"push\"}", true},
      {"RCB1{\"type\":\"push\",\"text\":\"\xC3\"}", true},
      {"RCB1{\"type\":\"request\"}}", true},
      {"RCB1{\"type\":\"push\",\"text\":\"" + repeat("ş", 64001) + "\"}", true},
      {"RCB2{\"type\":\"request\"}", false},
      {"RCB", false},
  };
  // The outcome is the same with and without permission: a broken frame is reported as failed, not
  // as denied.
  for (bool permitted : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.frame.substr(0, 40));
      FakeClipboard clipboard;
      clipboard.content = "önceki";
      End end(&clipboard);
      handle_clipboard_frame(end.hooks, end.send, permitted, frame_of(c.frame));
      EXPECT_EQ(end.records,
                c.reported ? std::vector<std::string>{failed} : std::vector<std::string>{});
      EXPECT_EQ(clipboard.content, "önceki");
      EXPECT_TRUE(end.sent.empty());
    }
  }
}

TEST(ClipboardSharing, PushAndRequestCommands) {
  FakeClipboard clipboard;
  End end(&clipboard);
  // The clipboard has no content yet, but the error is about permission, so that check comes
  // before the read. The same push with permission, below, gives Unavailable.
  EXPECT_EQ(push_clipboard(end.hooks, end.send, false).error(), ClipboardStepError::NotPermitted);
  EXPECT_EQ(request_clipboard(end.hooks, end.send, false).error(),
            ClipboardStepError::NotPermitted);
  EXPECT_EQ(push_clipboard(end.hooks, end.send, true).error(), ClipboardStepError::Unavailable);

  // The limit counts characters, and the count comes before NUL removal.
  clipboard.content = repeat("ğ", 64000);
  auto pushed = push_clipboard(end.hooks, end.send, true);
  ASSERT_TRUE(pushed);
  // 64,000 characters take 128,000 bytes here, so a limit counted in bytes would have refused the
  // text.
  EXPECT_EQ(pushed->chars, 64000u);
  EXPECT_EQ(pushed->preview, repeat("ğ", 120) + "…");
  // Taking out the NUL would bring this down to 64,000, but the count of 64,001 is made first and
  // the push is refused.
  clipboard.content = repeat("a", 64000) + std::string(1, '\0');
  EXPECT_EQ(push_clipboard(end.hooks, end.send, true).error(), ClipboardStepError::TooLong);
  // Of the pushes so far one succeeded, and the refused ones left neither a frame nor a record.
  EXPECT_EQ(end.sent.size(), 1u);
  ASSERT_EQ(end.records.size(), 1u);
  EXPECT_EQ(end.records[0], ty::desktop::app::to_json_text(*pushed));

  end.link_up = false;
  clipboard.content = "x";
  EXPECT_EQ(push_clipboard(end.hooks, end.send, true).error(), ClipboardStepError::PushNotSent);
  EXPECT_EQ(request_clipboard(end.hooks, end.send, true).error(),
            ClipboardStepError::RequestNotSent);
  end.link_up = true;
  // Success means that the request went out, not that text arrived. The record therefore says
  // "requested" with an empty preview and 0 characters.
  auto requested = request_clipboard(end.hooks, end.send, true);
  ASSERT_TRUE(requested);
  EXPECT_EQ(end.records.back(), record("receive", "requested", "", 0, {}));
  EXPECT_EQ(end.sent.back(), kRequest);
  // One record for the push and one for the request: the two attempts with the link down added
  // none.
  EXPECT_EQ(end.records.size(), 2u);

  EXPECT_EQ(clipboard_step_error_text(ClipboardStepError::PushNotSent), "Pano gönderilemedi.");
  EXPECT_EQ(clipboard_step_error_text(ClipboardStepError::RequestNotSent),
            "Pano isteği gönderilemedi.");
}

TEST(ClipboardSharing, PreviewKeepsTheFirst120Characters) {
  // Exactly 120 characters stay as they are; the ellipsis is added from 121 on, outside the 120.
  // Each ç has two bytes, so the cut is by character.
  EXPECT_EQ(clipboard_preview(repeat("ç", 120)), repeat("ç", 120));
  EXPECT_EQ(clipboard_preview(repeat("ç", 121)), repeat("ç", 120) + "…");
  EXPECT_EQ(clipboard_preview(""), "");
}

TEST(ClipboardSharing, FramesWithoutAChannelAreDropped) {
  FakeClipboard clipboard;
  clipboard.content = "metin";
  End end(&clipboard);
  bool channel_open = false;
  // Stands in for the access to the session's channel: it runs the work with a send function, or
  // returns false without running it when there is no channel.
  const WithSessionChannel with_channel = [&](const auto& work) {
    if (!channel_open) return false;
    work(end.send);
    return true;
  };
  on_clipboard_frame(end.hooks, with_channel, true, kRequest);
  // Without a channel no failure is recorded either, although sharing is permitted and the
  // clipboard could be read.
  EXPECT_TRUE(end.records.empty());
  EXPECT_TRUE(end.sent.empty());

  channel_open = true;
  on_clipboard_frame(end.hooks, with_channel, true, kRequest);
  EXPECT_EQ(end.records, std::vector<std::string>{record("send", "sent", "metin", 5, {})});
  EXPECT_EQ(end.sent.size(), 1u);
}

// Two ends, each with its own X server, as two machines would be; what
// arrives is checked by pasting with xclip on the receiving end's display.
TEST(ClipboardSharingOnX11, TextTravelsBothWaysBetweenTwoDesktops) {
  // The two displays have separate selections. On a shared one, the paste checks would find the
  // text even if nothing had been transferred.
  ty::testing::XvfbServer client_display(320, 240);
  ty::testing::XvfbServer viewer_display(320, 240);
  auto open = [](const ty::testing::XvfbServer& x) {
    SystemClipboardOptions options;
    options.display = x.display();
    // The opened clipboard is moved out of the result, because the caller has to own it for as
    // long as its End uses it.
    return std::move(*open_system_clipboard(options));
  };
  auto client_clipboard = open(client_display);
  auto viewer_clipboard = open(viewer_display);
  End client(client_clipboard.get());
  End viewer(viewer_clipboard.get());
  // Hands over what one end has queued. Answers are sent through the receiving end and land in its
  // own queue, so a request needs a second call in the other direction before its text arrives.
  const auto deliver = [](End& from, End& to, bool permitted) {
    const WithSessionChannel channel = [&](const auto& work) {
      work(to.send);
      return true;
    };
    while (!from.sent.empty()) {
      on_clipboard_frame(to.hooks, channel, permitted, from.sent.front());
      from.sent.pop_front();
    }
  };

  // The viewer asks for the client's 64,000 characters.
  const std::string long_text = repeat("Ağaç gölgesinde şöyle bir ılık rüzgârı… ", 1600);
  ASSERT_EQ(ty::protocol::count_chars(long_text), 64000u);
  ty::desktop::testing::XclipOwner copied(client_display.display(), long_text);
  ASSERT_TRUE(request_clipboard(viewer.hooks, viewer.send, true));
  // The first call brings the request to the client, which queues its answer; the second carries
  // that answer back to the viewer.
  deliver(viewer, client, true);
  deliver(client, viewer, true);
  EXPECT_EQ(client.records, std::vector<std::string>{
                                record("send", "sent", clipboard_preview(long_text), 64000, {})});
  // The viewer's first record is its own request, so the applied text is the second one.
  ASSERT_EQ(viewer.records.size(), 2u);
  EXPECT_EQ(viewer.records[1],
            record("receive", "applied", clipboard_preview(long_text), 64000, {}));
  // The paste runs in a separate program, so it shows that the viewer's clipboard really offers
  // the text to others on that display.
  EXPECT_EQ(ty::desktop::testing::xclip_paste(viewer_display.display(), "UTF8_STRING").out,
            long_text);

  // The viewer copies something else and pushes it to the client.
  ty::desktop::testing::XclipOwner viewer_copy(viewer_display.display(),
                                               "Günaydın, İyi çalışmalar!");
  // The push reads the viewer's display anew, so it must find the fresh copy and not the long text
  // applied earlier.
  ASSERT_TRUE(push_clipboard(viewer.hooks, viewer.send, true));
  deliver(viewer, client, true);
  EXPECT_EQ(ty::desktop::testing::xclip_paste(client_display.display(), "UTF8_STRING").out,
            "Günaydın, İyi çalışmalar!");

  // A client that does not permit sharing answers nothing.
  client.records.clear();
  ASSERT_TRUE(request_clipboard(viewer.hooks, viewer.send, true));
  deliver(viewer, client, false);
  EXPECT_TRUE(client.sent.empty());
  EXPECT_EQ(client.records, std::vector<std::string>{
                                record("receive", "denied", "", 0, "Pano paylaşımı izni yok.")});
  // The refusal is not sent back, so the viewer's last record stays "requested" and nothing on its
  // side tells of the denial.
  EXPECT_EQ(viewer.records.back(), record("receive", "requested", "", 0, {}));
}

}  // namespace
