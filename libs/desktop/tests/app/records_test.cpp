// The JSON texts of the interface's records: key order, nulls, 128-bit
// integers and float forms, compared byte for byte.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "ty/desktop/app/records.hpp"

namespace ty::desktop::app {
namespace {

TEST(JsonWriter, FloatsTakeTheirShortestFormWithAWholeValueKeepingOneDecimal) {
  // `as_float` picks the overload of number() under test. The value is held as a double either way
  // and narrowed just before the call, so the float rows check the shortest digits that identify
  // the float.
  struct Case {
    double value;
    bool as_float;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The rows sit on both sides of the switch to exponent form: 1234567890123456.0 is still written
  // out while 1e16 is not, and 0.00001 is plain while 0.000001 becomes 1e-6. Minus zero keeps its
  // sign, and values JSON cannot express, NaN and the infinities, become null.
  for (const Case& c : std::initializer_list<Case>{
           {100.0, false, "100.0"},
           {12.5, false, "12.5"},
           {0.1, true, "0.1"},  // the float 0.1f, not its double widening
           {0.1, false, "0.1"},
           {-0.0, false, "-0.0"},
           {0.0, true, "0.0"},
           {1e16, false, "1e16"},
           {1234567890123456.0, false, "1234567890123456.0"},
           {0.0001, false, "0.0001"},
           {0.00001, false, "0.00001"},
           {0.000001, false, "1e-6"},
           {1.5e-7, true, "1.5e-7"},
           {33.333333333333336, false, "33.333333333333336"},
           {std::nan(""), false, "null"},
           {inf, true, "null"},
           {-inf, false, "null"},
       }) {
    // A new writer for each row keeps the text of one case out of the next.
    JsonWriter out;
    if (c.as_float) {
      out.number(static_cast<float>(c.value));
    } else {
      out.number(c.value);
    }
    EXPECT_EQ(out.text(), c.text) << c.value;
  }
}

TEST(JsonWriter, StringsEscapeControlsAndReplaceBrokenUtf8) {
  JsonWriter out;
  out.string("a\"b\\c\n\t\x01\x7f ç \xff");
  EXPECT_EQ(out.text(), "\"a\\\"b\\\\c\\n\\t\\u0001\x7f ç \xEF\xBF\xBD\"");
}

TEST(Records, ClientStatusWhileWaitingKeepsEveryKey) {
  // Only the texts are set here, so the remaining values in the expected JSON are the record's
  // defaults. Among them signalingReady starts true while the other flags start false.
  ClientStatus status;
  status.display_id = "123 456 789";
  status.public_key_hex = "ab";
  status.fingerprint = "f1";
  status.identity_source = "created";
  status.session_token_fingerprint = "t1";
  status.status = "waiting";
  // A missing request or session id is written as null and not left out, while an unset expiry is
  // the number 0. A reader can therefore count on every key being present.
  EXPECT_EQ(to_json_text(status),
            R"({"displayId":"123 456 789","publicKeyHex":"ab","fingerprint":"f1",)"
            R"("identitySource":"created","sessionTokenFingerprint":"t1","status":"waiting",)"
            R"("pendingRequest":null,"canAccept":false,"canReject":false,"canDisconnect":false,)"
            R"("signalingReady":true,"remoteDesktopReady":false,"secureSessionId":null,)"
            R"("secureExpiresUnixMs":0,"channelEncrypted":false,"screenSharing":false,)"
            R"("permissions":{"screen":false,"mouse":false,"keyboard":false,"files":false,)"
            R"("clipboard":false,"chat":false,"admin":false}})");
}

TEST(Records, ClientStatusWritesBigMillisecondsAsPlainDigits) {
  ClientStatus status;
  status.status = "accepted";
  // The time is 2^64 + 5, just past what 64 bits hold, so a writer that narrowed it would print 5.
  // It comes first in the struct but third in the JSON, after the request id and the viewer label.
  status.pending_request =
      PendingRequest{(core::u128{1} << 64) + 5, "0123456789abcdef0123456789abcdef", "Ops", true};
  status.secure_session_id = "s-1";
  // 2^100 has 31 digits and is expected in full, without an exponent or quotes.
  status.secure_expires_unix_ms = core::u128{1} << 100;
  status.permissions.chat = true;
  const std::string text = to_json_text(status);
  // Only the parts that differ from the waiting status are searched for. Each searched text spans
  // neighbouring keys, so their order is checked too.
  EXPECT_NE(
      text.find(R"("pendingRequest":{"requestId":"0123456789abcdef0123456789abcdef",)"
                R"("viewerLabel":"Ops","createdUnixMs":18446744073709551621,"testOnly":true})"),
      std::string::npos)
      << text;
  EXPECT_NE(
      text.find(
          R"("secureSessionId":"s-1","secureExpiresUnixMs":1267650600228229401496703205376,)"),
      std::string::npos)
      << text;
  // The closing braces in the searched text pin the permissions as the last key of the record.
  EXPECT_NE(text.find(R"("chat":true,"admin":false}})"), std::string::npos) << text;
}

TEST(Records, PerfSnapshotWithoutLiveFiguresWritesNulls) {
  // The live figures and the processor share are left unset and must come out as null. The budgets
  // are not set either, so their numbers in the expected text are defaults.
  PerfSnapshot snapshot;
  snapshot.mode = "idle";
  snapshot.startup_ms = 42;
  snapshot.uptime_ms = 1500;
  snapshot.ram_working_set_mb = 100.0;
  snapshot.ram_private_mb = 12.5;
  snapshot.poll_interval_secs = 5;
  // The memory sizes are doubles, so the whole value 100.0 keeps its decimal, while integer fields
  // such as uptimeMs have none.
  EXPECT_EQ(to_json_text(snapshot),
            R"({"mode":"idle","startupMs":42,"uptimeMs":1500,"cpuPercent":null,)"
            R"("ramWorkingSetMb":100.0,"ramPrivateMb":12.5,"pollIntervalSecs":5,"fps":null,)"
            R"("latencyMs":null,"bitrateKbps":null,"pingMs":null,"packetLossPct":null,)"
            R"("budgets":{"maxFrameQueueHint":64,"idlePollSecs":5,"sessionPollSecs":1}})");
  // The share is a float: widened to double before writing, it would print as 0.10000000149011612
  // instead of 0.1.
  snapshot.cpu_percent = 0.1f;
  snapshot.startup_ms.reset();
  snapshot.fps = 30;
  // A measured loss of zero must be written as 0, since null means there is no figure.
  snapshot.packet_loss_pct = 0;
  const std::string text = to_json_text(snapshot);
  EXPECT_NE(text.find(R"("startupMs":null,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("cpuPercent":0.1,)"), std::string::npos) << text;
  EXPECT_NE(
      text.find(R"("fps":30,"latencyMs":null,"bitrateKbps":null,"pingMs":null,"packetLossPct":0,)"),
      std::string::npos)
      << text;
}

TEST(Records, GenericObjectsListTheirKeysInByteOrder) {
  // The version and kind are set on the nested package but appear at the top level of the JSON,
  // next to the path. The keys are sorted by name and do not follow the struct, so a new key
  // belongs at its sorted place.
  update::StagedUpdate staged;
  staged.package.version = "0.2.0";
  staged.package.kind = update::PackageKind::Exe;
  staged.path = "/d/updates/staging/setup.bin";
  EXPECT_EQ(to_json_text(staged),
            R"({"kind":"exe","ok":true,"path":"/d/updates/staging/setup.bin","verified":true,)"
            R"("version":"0.2.0"})");
  EXPECT_EQ(to_json_text(SessionEnded{"expired"}), R"({"reason":"expired"})");
}

TEST(Records, UpdateRecords) {
  update::UpdateStatus status;
  status.update_available = true;
  status.current_version = "0.1.0";
  status.latest_version = "0.2.0";
  status.channel = update::UpdateChannel::Beta;
  status.package_kind = update::PackageKind::Nsis;
  status.detail = "0.1.0 → 0.2.0";
  EXPECT_EQ(to_json_text(status),
            R"({"updateAvailable":true,"currentVersion":"0.1.0","latestVersion":"0.2.0",)"
            R"("channel":"beta","packageKind":"nsis","verified":true,"detail":"0.1.0 → 0.2.0"})");
  // Filled by position: kind, command, arguments, package path, note. The command and the package
  // path are the same here, so this text would not reveal the two being swapped.
  update::InstallPlan plan{"linux-exe", "/s/setup", {"/S", "/quiet"}, "/s/setup", "başlatıldı"};
  EXPECT_EQ(to_json_text(plan),
            R"({"kind":"linux-exe","command":"/s/setup","args":["/S","/quiet"],)"
            R"("packagePath":"/s/setup","note":"başlatıldı"})");
  // No arguments must give an empty array, not null and not a missing key.
  plan.args.clear();
  EXPECT_NE(to_json_text(plan).find(R"("args":[],)"), std::string::npos);
}

TEST(Records, TransferChatAndClipboardRecordsWriteAbsentTextsAsNull) {
  // make() takes only what is known when a transfer begins. Progress, speed and remaining time
  // start at 0, and the path and error start absent.
  auto transfer = FileTransferView::make("t-1", "rapor.pdf", 10, "send", "pending");
  EXPECT_EQ(
      to_json_text(transfer),
      R"({"transferId":"t-1","name":"rapor.pdf","size":10,"bytesDone":0,"direction":"send",)"
      R"("status":"pending","speedBps":0,"etaSecs":0,"path":null,"error":null,"byRemote":false})");
  ChatMessageView message{"m",        "s",    "viewer", "selam", core::u128{1700000000000},
                          "received", "bozuk"};
  // A vector is written as a bare array of records, without an object around it.
  EXPECT_EQ(to_json_text(std::vector<ChatMessageView>{message}),
            R"([{"messageId":"m","sessionId":"s","sender":"viewer","text":"selam",)"
            R"("timestampUnixMs":1700000000000,"status":"received","error":"bozuk"}])");
  EXPECT_EQ(to_json_text(std::vector<ChatMessageView>{}), "[]");
  // An empty preview is a text that is present, so it stays "", while the absent error becomes
  // null.
  EXPECT_EQ(to_json_text(ClipboardShare{"receive", "requested", "", 0, {}}),
            R"({"direction":"receive","status":"requested","preview":"","chars":0,"error":null})");
  EXPECT_EQ(to_json_text(ChatTyping{true}), R"({"active":true})");
  // The entry's name and path both end in a byte that is not valid UTF-8. Each is repaired
  // separately, so the replacement character must show up twice in the expected text.
  DirListing listing{
      "", "/home/a", "/home", {{"b\xff", "/home/a/b\xff", true, 0, 1700000000000}}, false, {}};
  // Raw string literals do not process \x escapes, so the replacement bytes stand in ordinary
  // literals between the raw ones.
  EXPECT_EQ(to_json_text(listing),
            R"({"requestId":"","path":"/home/a","parent":"/home","entries":[{"name":"b)"
            "\xEF\xBF\xBD"
            R"(","path":"/home/a/b)"
            "\xEF\xBF\xBD"
            R"(","isDir":true,"size":0,"modifiedMs":1700000000000}],)"
            R"("truncated":false,"error":null})");
}

TEST(Records, InformationRecords) {
  // The second time is 2^70, again beyond 64 bits, while the small elapsed time of the same
  // 128-bit type prints as plain 3.
  PingReply ping{true, "pong", "tessary-native", 36, core::u128{3}, core::u128{1} << 70};
  EXPECT_EQ(to_json_text(ping),
            R"({"ok":true,"message":"pong","backend":"tessary-native","phase":36,"elapsedMs":3,)"
            R"("unixMs":1180591620717411303424})");
  AppInfo info{"client", "Tessary", "0.1.0", 3, "linux", "x86_64", false};
  EXPECT_EQ(to_json_text(info),
            R"({"appKind":"client","appName":"Tessary","version":"0.1.0","phase":3,"os":"linux",)"
            R"("arch":"x86_64","debug":false})");
  EXPECT_EQ(to_json_text(ElevationStatus{true, false}), R"({"supported":true,"elevated":false})");
  // A record nobody has filled in reports the idle state rather than an empty text.
  EXPECT_EQ(to_json_text(DirectoryStatus{}), R"({"state":"idle"})");
  EXPECT_EQ(to_json_text(RuntimeStatus{"embedded:config/app.toml", "/c/branding.json", "/d/logs",
                                       "/d", "tr", "dark"}),
            R"({"configSource":"embedded:config/app.toml","brandingSource":"/c/branding.json",)"
            R"("logDirectory":"/d/logs","dataDirectory":"/d","locale":"tr","theme":"dark"})");
}

TEST(Records, BrandingReplyNestsTheColoursInTheirOrder) {
  Branding b;
  b.app_name = "A";
  b.short_name = "S";
  b.viewer_name = "V";
  b.company = "C";
  b.client_window_title = "CW";
  b.viewer_window_title = "VW";
  b.logo_text = "TY";
  // The colours are filled by position: six shared ones, then the light palette as 1 to 6 and the
  // dark one as 7 to 12. With a different value in each slot, a swapped colour or palette changes
  // the expected text.
  b.colors = {"p",
              "ph",
              "a",
              "s",
              "w",
              "d",
              {"1", "2", "3", "4", "5", "6"},
              {"7", "8", "9", "10", "11", "12"}};
  EXPECT_EQ(
      to_json_text(BrandingReply{b, "embedded:config/branding.json"}),
      R"({"branding":{"appName":"A","shortName":"S","viewerName":"V","company":"C",)"
      R"("clientWindowTitle":"CW","viewerWindowTitle":"VW","logoText":"TY","colors":{)"
      R"("primary":"p","primaryHover":"ph","accent":"a","success":"s","warning":"w",)"
      R"("danger":"d","light":{"bg":"1","surface":"2","surfaceAlt":"3","text":"4",)"
      R"("muted":"5","border":"6"},"dark":{"bg":"7","surface":"8","surfaceAlt":"9",)"
      R"("text":"10","muted":"11","border":"12"}}},"source":"embedded:config/branding.json"})");
}

TEST(Records, StreamRecords) {
  // The figures follow an order of their own: fps, ping, bitrate, latency, loss. PerfSnapshot
  // writes latency before bitrate and ping, so the two lists are not interchangeable.
  ScreenFrame frame{1920, 1080, "/9j/", 30, 12, 4000, 40, 1, "good", 70};
  EXPECT_EQ(to_json_text(frame),
            R"({"width":1920,"height":1080,"jpegBase64":"/9j/","fps":30,"pingMs":12,)"
            R"("bitrateKbps":4000,"latencyMs":40,"packetLossPct":1,"connectionQuality":"good",)"
            R"("encodeQuality":70})");
  // The second screen lies to the left of the first, at -1280, so the positions have to be written
  // as signed numbers.
  MonitorListMessage monitors{{{0, 1920, 1080, 0, 0, true}, {1, 1280, 1024, -1280, 56, false}},
                              "primary"};
  EXPECT_EQ(
      to_json_text(monitors),
      R"({"monitors":[{"index":0,"width":1920,"height":1080,"left":0,"top":0,"primary":true},)"
      R"({"index":1,"width":1280,"height":1024,"left":-1280,"top":56,"primary":false}],)"
      R"("selected":"primary"})");
}

}  // namespace
}  // namespace ty::desktop::app
