/*
 * Checks the small helpers around file transfers one at a time: cleaning a peer's file name,
 * joining it to a folder, computing speed and time left, hashing, and turning transfer state into
 * JSON, audit text and events. No store or channel is involved. Inputs and time points are passed
 * in by hand, so the results don't depend on the real clock or on files on disk.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "ty/desktop/files/file_names.hpp"
#include "ty/desktop/files/sha256_stream.hpp"
#include "ty/desktop/files/transfer_progress.hpp"
#include "ty/desktop/files/transfer_store.hpp"
#include "ty/desktop/files/transfer_view.hpp"

namespace {

using namespace ty::desktop::files;
using std::chrono::milliseconds;

// Both slash styles separate path parts, whatever the platform, and the last usable part is kept.
// Where there is none, the expected name keeps the separators as underscores: in "C:\" the colon
// and the backslash each become one, giving "C__".
TEST(SanitizeFileName, CleansNamesAndPaths) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // A control character becomes one underscore even when it takes two bytes in UTF-8, as \xc2\x85
  // does. That literal is split into pieces because a hex escape would otherwise swallow the
  // letters a and b after it.
  const Case cases[] = {
      {"  report.pdf  ", "report.pdf"},
      {"C:\\docs\\a.txt", "a.txt"},
      {"/home/u/a.txt", "a.txt"},
      {"folder\\", "folder"},
      {"a<b>.txt", "a_b_.txt"},
      {"a\tb", "a_b"},
      {"...name...", "name"},
      {". . .", std::nullopt},
      {"..", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"..\\secret.txt", "secret.txt"},
      {"name/..", "name_"},
      {"C:\\", "C__"},
      {"\\\\server\\share\\x.doc", "x.doc"},
      {"\\\\?\\C:\\dir\\y.doc", "y.doc"},
      {"a/./b.txt/.", "b.txt"},
      {"x|y?z*\"w:", "x_y_z__w_"},
      {"\x7f"
       "a\xc2\x85"
       "b",
       "_a_b"},
      // Format characters vanish: a right-to-left override cannot turn
      // "exe.pdf" into something that reads as a PDF.
      {"invoice\u202Efdp.exe", "invoicefdp.exe"},
      {"zero\u200Bwidth\uFEFF.txt", "zerowidth.txt"},
      {"\u2066ab\u2069.png", "ab.png"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in;
}

// The limit counts characters, not bytes. The letter ş takes two bytes in UTF-8, so 200 of them
// are cut to 180, which is 360 bytes, and no character is split in half.
TEST(SanitizeFileName, KeepsAtMost180Characters) {
  EXPECT_EQ(sanitize_file_name(std::string(180, 'a'))->size(), 180u);
  EXPECT_EQ(sanitize_file_name(std::string(181, 'a'))->size(), 180u);
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "ş";
  EXPECT_EQ(*sanitize_file_name(wide), wide.substr(0, 360));
}

TEST(TargetPath, StaysInsideTheFolder) {
  EXPECT_EQ(target_path("/in", "../../etc/passwd"), std::filesystem::path("/in/passwd"));
  EXPECT_EQ(target_path("/in/", "a.txt"), std::filesystem::path("/in/a.txt"));
  // The folder is checked as well as the name: a ".." inside it gives no path at all, even with a
  // harmless file name.
  EXPECT_EQ(target_path("/in/../etc", "a.txt"), std::nullopt);
  EXPECT_EQ(target_path("/in", ".."), std::nullopt);
}

TEST(TransferProgress, SpeedAndTimeLeft) {
  // An hour past the clock's epoch, so the time point before the start that is used further down
  // still lies after the epoch.
  const auto start = MonotonicClock::time_point{} + std::chrono::hours(1);
  TransferProgress p(1'000'000, start);
  // With no bytes moved the speed is 0, and the time left must come out as 0 instead of dividing
  // by that speed.
  EXPECT_EQ(p.speed_bps(start + milliseconds(100)), 0u);
  EXPECT_EQ(p.eta_secs(start + milliseconds(100)), 0u);
  p.advance(1'000'000);
  // 1,000,000 bytes in 2.5 s make 400,000 bytes per second, and nothing is left to wait for.
  EXPECT_EQ(p.speed_bps(start + milliseconds(2500)), 400'000u);
  EXPECT_EQ(p.eta_secs(start + milliseconds(2500)), 0u);
  // Replaces the count where advance adds to it, so the done bytes fall from 1,000,000 to 400,000.
  p.set_done(400'000);
  EXPECT_EQ(p.eta_secs(start + milliseconds(1000)), 1u);  // 600,000 / 400,000 rounded down
  TransferProgress quick(10'000, start);
  quick.advance(500);
  EXPECT_EQ(quick.speed_bps(start + std::chrono::microseconds(100)), 500'000u);  // 1 ms floor
  EXPECT_EQ(quick.speed_bps(start - milliseconds(5)), 500'000u);  // a clock behind the start
}

// Splits "abc" into one byte and two bytes. The digest must equal the published one for the whole
// text, so state has to carry over between updates.
TEST(Sha256Stream, MatchesTheStandardDigestAcrossChunks) {
  Sha256Stream hasher;
  const std::string text = "abc";
  hasher.update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), 1));
  hasher.update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()) + 1, 2));
  EXPECT_EQ(hasher.finish_hex(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(TransferView, JsonAndAuditDetail) {
  auto view = FileTransferView::make("0f9c2b1a-6d3e-4f5a-8b7c-9d0e1f2a3b4c", "rapor.pdf", 1234,
                                     "send", "completed");
  EXPECT_EQ(
      write_transfer_view_json(view),
      R"({"transferId":"0f9c2b1a-6d3e-4f5a-8b7c-9d0e1f2a3b4c","name":"rapor.pdf","size":1234,"bytesDone":0,)"
      R"("direction":"send","status":"completed","speedBps":0,"etaSecs":0,"path":null,"error":null,)"
      R"("byRemote":false})");
  EXPECT_EQ(
      audit_detail(view),
      "name=rapor.pdf;size=1234;direction=send;status=completed;transfer=0f9c2b1a;by_remote=false");
  // The audit text cleans the name again and falls back to "file" when nothing usable remains. The
  // id is cut to its first eight characters, and a shorter one is kept whole.
  view.name = "..";
  view.transfer_id = "short";
  view.by_remote = true;
  EXPECT_EQ(audit_detail(view),
            "name=file;size=1234;direction=send;status=completed;transfer=short;by_remote=true");
}

// Views are emitted before notices, and the notices keep the order in which they were added.
TEST(TransferView, EffectsBecomeEventsInOrder) {
  FileEffects effects;
  effects.views.push_back(FileTransferView::make("", "", 0, "receive", "denied"));
  effects.notices.emplace_back(RemoteBrowse{"/home/ayşe"});
  effects.notices.emplace_back(RemoteDir{{"r", "/", std::nullopt, {}, false, std::nullopt}});
  std::vector<std::pair<std::string, std::string>> events;
  emit_file_effects(
      [&](std::string_view name, const std::string& json) { events.emplace_back(name, json); },
      effects);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].first, "file-transfer");
  // The payload here is a bare JSON string, quotes included, with the non-ASCII letter left
  // unescaped.
  EXPECT_EQ(events[1], (std::pair<std::string, std::string>{"remote-browse", "\"/home/ayşe\""}));
  EXPECT_EQ(events[2].first, "remote-dir");
  EXPECT_EQ(
      events[2].second,
      R"({"requestId":"r","path":"/","parent":null,"entries":[],"truncated":false,"error":null})");
}

}  // namespace
