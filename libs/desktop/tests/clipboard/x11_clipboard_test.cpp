// The system clipboard on a private Xvfb, checked by other X clients: xclip,
// and the test's own selection owner.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "ty/desktop/clipboard/system_clipboard.hpp"
#include "ty/testing/xvfb.hpp"
#include "x_selection_tools.hpp"

namespace {

using ty::desktop::open_system_clipboard;
using ty::desktop::SystemClipboard;
using ty::desktop::SystemClipboardOptions;
using ty::protocol::ClipboardError;
using namespace ty::desktop::testing;

// 64,000 characters, most of them two bytes long: far more than one piece.
const std::string kLongTurkish = repeat("Çığ şöförü Ünal ", 4000);
// Quotes, spaces and both cases of the Turkish letters, short enough to contrast with the long
// text above.
const std::string kTurkish = "Şişli'de çay içip ığdır'a gitmeyi düşündük. ÇĞİÖŞÜ çğıöşü";

class X11Clipboard : public ::testing::Test {
 protected:
  // Overwrites whatever display the caller passed, so a test cannot reach the desktop of the
  // person running it. A failed open throws, which gtest reports as a failure of that test.
  std::unique_ptr<SystemClipboard> open(SystemClipboardOptions options = {}) {
    options.display = xvfb_.display();
    auto clipboard = open_system_clipboard(options);
    if (!clipboard) throw std::runtime_error("no clipboard");
    return std::move(*clipboard);
  }

  // A new fixture is built for each test, so each one starts on a server where nobody owns the
  // clipboard yet.
  ty::testing::XvfbServer xvfb_{320, 240};
};

TEST_F(X11Clipboard, OtherProgramsPasteWhatWasWritten) {
  auto clipboard = open();
  for (const std::string& text : {kTurkish, kLongTurkish}) {
    ASSERT_TRUE(clipboard->write_text(text));
    const auto pasted = xclip_paste(xvfb_.display(), "UTF8_STRING");
    ASSERT_EQ(pasted.exit_code, 0);
    EXPECT_EQ(pasted.out.size(), text.size());
    EXPECT_EQ(pasted.out, text);
    EXPECT_EQ(clipboard->read_text(), text);
  }

  // Several programs may paste the large text in pieces at the same time.
  std::vector<std::future<XclipResult>> pastes;
  // std::launch::async forces real threads; a deferred task would run only inside get(), one paste
  // after another.
  for (int i = 0; i < 3; ++i) {
    pastes.push_back(std::async(std::launch::async,
                                [&] { return xclip_paste(xvfb_.display(), "UTF8_STRING"); }));
  }
  for (auto& paste : pastes) EXPECT_EQ(paste.get().out, kLongTurkish);

  ASSERT_TRUE(clipboard->write_text("Işık ½ ş"));
  EXPECT_EQ(xclip_paste(xvfb_.display(), "TEXT").out, "Işık ½ ş");
  // ş and ı have no Latin-1 form.
  EXPECT_EQ(xclip_paste(xvfb_.display(), "STRING").out, "I??k \xBD ?");
  const auto targets = xclip_paste(xvfb_.display(), "TARGETS").out;
  for (const char* name : {"TARGETS", "UTF8_STRING", "STRING", "TEXT"}) {
    EXPECT_NE(targets.find(name), std::string::npos) << targets;
  }
  EXPECT_NE(xclip_paste(xvfb_.display(), "image/png").exit_code, 0);
}

TEST_F(X11Clipboard, ReadsWhatAnotherProgramCopied) {
  auto clipboard = open();
  // Owning the clipboard first matters: a reader that kept returning its own last text would give
  // "ours" below.
  ASSERT_TRUE(clipboard->write_text("ours"));
  {
    XclipOwner xclip(xvfb_.display(), kTurkish);
    EXPECT_EQ(clipboard->read_text(), kTurkish);  // ours was given up to xclip
  }
  // The text is 24 bytes repeated 4000 times, 96,000 in all. At 4096 bytes a piece, the first
  // piece ends after 170 repeats and 16 bytes, in the middle of the two-byte ü, so pieces must be
  // joined before they are treated as characters.
  TestSelectionOwner pieces(xvfb_.display(), kLongTurkish, TestSelectionOwner::Mode::Pieces);
  EXPECT_EQ(clipboard->read_text(), kLongTurkish);
}

TEST_F(X11Clipboard, FallsBackToLatin1String) {
  auto clipboard = open();
  TestSelectionOwner owner(xvfb_.display(),
                           "\xC7"
                           "a\xF0",
                           TestSelectionOwner::Mode::StringOnly);
  // Latin-1 C7 is Ç and F0 is ð, whose UTF-8 form is C3 B0. The input literal is split because "a"
  // would otherwise be read as part of the hex escape.
  EXPECT_EQ(clipboard->read_text(), "Ça\xC3\xB0");
  EXPECT_EQ(owner.requests_seen(), 2);  // UTF8_STRING refused, then STRING
}

TEST_F(X11Clipboard, UnavailableWhenNobodyOwnsOrTheOwnerIsSilent) {
  auto clipboard = open();
  EXPECT_EQ(clipboard->read_text().error(), ClipboardError::Unavailable);
  {
    TestSelectionOwner silent(xvfb_.display(), "x", TestSelectionOwner::Mode::Silent);
    EXPECT_EQ(clipboard->read_text().error(), ClipboardError::Unavailable);
    EXPECT_EQ(silent.requests_seen(), 1);  // no second target after a time-out
  }
  // An owner that answers must still be readable after a read that timed out.
  XclipOwner xclip(xvfb_.display(), "sonra");
  EXPECT_EQ(clipboard->read_text(), "sonra");
}

TEST_F(X11Clipboard, OversizedTextInPiecesIsRefusedAndTheNextReadWorks) {
  auto clipboard = open();
  {
    // With pieces of 65,536 bytes this takes four full pieces and a fifth of 37,856.
    TestSelectionOwner huge(xvfb_.display(), std::string(300'000, 'a'),
                            TestSelectionOwner::Mode::Pieces, 65536);
    EXPECT_EQ(clipboard->read_text().error(), ClipboardError::TooLong);
  }
  // Uses the same piecewise transfer again, so remains of the refused one would show up in this
  // result.
  TestSelectionOwner next(xvfb_.display(), "ğ", TestSelectionOwner::Mode::Pieces);
  EXPECT_EQ(clipboard->read_text(), "ğ");
}

TEST_F(X11Clipboard, IllFormedUtf8IsRepaired) {
  auto clipboard = open();
  TestSelectionOwner owner(xvfb_.display(),
                           "a\xFF"
                           "b",
                           TestSelectionOwner::Mode::Pieces);
  // FF cannot occur in UTF-8, so it is replaced by U+FFFD, the bytes EF BF BD, and the letters
  // around it survive.
  EXPECT_EQ(clipboard->read_text(),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(X11ClipboardOpen, UnavailableWithoutAnXServer) {
  SystemClipboardOptions options;
  // A display number with no server behind it: the failure comes back as an error value, not an
  // exception.
  options.display = ":999999";
  EXPECT_EQ(open_system_clipboard(options).error(), ClipboardError::Unavailable);
}

}  // namespace
