// The file, chat and clipboard commands without a peer: role and permission
// refusals, the channel checks, the chosen file, and what a send that could
// not go out leaves behind. The commands with a live peer are shown by the
// whole-system test.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "support/app_fixture.hpp"
#include "ty/desktop/app/client_session.hpp"

namespace ty::desktop::app {
namespace {

using testing::AppFixture;

// Calls the file, chat and clipboard commands through the fixture and compares the exact error
// text or JSON result, with no peer connected. The live permission switches are set directly on
// the state, and a chooser with a fixed answer takes the place of the file dialog. Because several
// checks would refuse the same call, the text that comes back shows which of them ran first. Some
// tests then list the transfers to make sure that a refused send left nothing behind.
class ChosenFile final : public FileChooser {
 public:
  explicit ChosenFile(std::optional<std::filesystem::path> path) : path_(std::move(path)) {}
  std::optional<std::filesystem::path> choose_file() override { return path_; }

 private:
  std::optional<std::filesystem::path> path_;
};

// One call and the refusal it must get; the error is the full text shown to the person, so a
// changed wording fails the row.
struct Case {
  const char* command;
  const char* args;
  bool permitted;  // the live switches of files, clipboard and chat
  const char* error;
};

// Moves the three switches together, so a row is either fully permitted or not at all. It does not
// touch the channel, which stays unready.
void set_switches(AppState& state, bool on) {
  state.files_enabled->store(on);
  state.clipboard_enabled->store(on);
  state.chat_enabled->store(on);
}

TEST(ClientSessionCommands, RefusalsWithoutAReadyChannel) {
  // The rows fix the order of the checks. For send_chat_signal the permission comes first, then
  // the kind, which is case-sensitive ("Typing" is refused), and the channel last. The final three
  // rows are refused for the Client role even with the switches on; the viewer test below gets
  // past that point.
  const Case cases[] = {
      // The channel check comes before the clipboard and chat permissions.
      {"push_clipboard_text", "{}", false, "Şifreli kanal henüz hazır değil."},
      {"request_remote_clipboard", "{}", false, "Şifreli kanal henüz hazır değil."},
      {"send_chat_message", R"({"text":"merhaba"})", false, "Şifreli kanal henüz hazır değil."},
      {"send_chat_signal", R"({"kind":"typing"})", false, "Sohbet izni yok."},
      {"send_chat_signal", R"({"kind":"Typing"})", true, "İşlem şu an tamamlanamadı."},
      {"send_chat_signal", R"({"kind":"typing"})", true, "Şifreli kanal henüz hazır değil."},
      {"start_file_send", "{}", false, "Dosya transferi izni yok."},
      {"accept_file_transfer", R"({"transferId":"x"})", false, "Dosya transferi izni yok."},
      {"accept_file_transfer", R"({"transferId":"x"})", true, "Teklif bulunamadı."},
      {"upload_files", R"({"paths":[],"remoteDir":"C:\\"})", true, "Bu izin oturumda kapalı."},
      {"download_files", R"({"remotePaths":[],"localDir":"/"})", true, "Bu izin oturumda kapalı."},
      {"list_remote_dir", R"({"path":""})", true, "Bu izin oturumda kapalı."},
  };
  AppFixture fixture(AppRole::Client);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    // All rows share one fixture, so each sets the switches anew and does not inherit them from
    // the row before.
    set_switches(fixture.state(), c.permitted);
    auto reply = fixture.call(c.command, c.args).reply;
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, c.error);
  }
}

TEST(ClientSessionCommands, ChosenFileThatCannotBeOfferedIsNotLeftPending) {
  AppFixture fixture(AppRole::Client);
  set_switches(fixture.state(), true);
  // An empty choice stands for a dialog closed without picking a file.
  fixture.state().road.file_chooser = std::make_shared<ChosenFile>(std::nullopt);
  EXPECT_EQ(fixture.call("start_file_send").reply.error, "Dosya seçilmedi.");

  const auto file = fixture.dir() / "rapor.txt";
  std::ofstream(file) << "içerik";
  fixture.state().road.file_chooser = std::make_shared<ChosenFile>(file);
  EXPECT_EQ(fixture.call("start_file_send").reply.error, "Şifreli kanal henüz hazır değil.");
  // The file was fine and only the channel was missing. The offer must be taken back, or the list
  // would keep a transfer that can never go out.
  EXPECT_EQ(fixture.call("list_file_transfers").reply.result_json, "[]");

  // A folder is refused for being a folder although the channel is not ready either, so the path
  // is checked before the channel.
  fixture.state().road.file_chooser = std::make_shared<ChosenFile>(fixture.dir());
  EXPECT_EQ(fixture.call("start_file_send").reply.error,
            "Klasörler aktarılamaz; içindeki dosyaları seçin.");
}

TEST(ClientSessionCommands, RejectAndCancelOfUnknownTransfersSucceed) {
  AppFixture fixture(AppRole::Client);
  std::vector<std::string> events;
  fixture.state().road.event_tap = [&](std::string_view name, const std::string& payload) {
    events.push_back(std::string(name) + " " + payload);
  };
  EXPECT_EQ(fixture.call("reject_file_transfer", R"({"transferId":"t1"})").reply.result_json,
            "null");
  EXPECT_EQ(fixture.call("cancel_file_transfer", R"({"transferId":"t2"})").reply.result_json,
            "null");
  // Both calls succeed and still emit an event each, so a display holding a stale transfer can
  // settle it.
  ASSERT_EQ(events.size(), 2u);
  // The tap joined name and payload with a space; the JSON begins after the first one.
  auto rejected = nlohmann::json::parse(events[0].substr(events[0].find(' ') + 1));
  EXPECT_EQ(rejected["transferId"], "t1");
  // Nothing is known about this id, so the name is empty and the direction follows from the
  // command: rejecting implies receiving, cancelling implies sending.
  EXPECT_EQ(rejected["name"], "");
  EXPECT_EQ(rejected["direction"], "receive");
  EXPECT_EQ(rejected["status"], "rejected");
  auto cancelled = nlohmann::json::parse(events[1].substr(events[1].find(' ') + 1));
  EXPECT_EQ(cancelled["direction"], "send");
  EXPECT_EQ(cancelled["status"], "cancelled");
}

TEST(ClientSessionCommands, ViewerFileCommandsReportEachPath) {
  AppFixture fixture(AppRole::Viewer);
  auto& state = fixture.state();
  EXPECT_EQ(fixture.call("upload_files", R"({"paths":["/x"],"remoteDir":"/tmp"})").reply.error,
            "Dosya transferi izni yok.");
  set_switches(state, true);
  // The doubled backslashes leave the escapes to the JSON parser, so the folder is a space, a
  // no-break space and a tab. It counts as blank, which a check for plain spaces alone would miss.
  EXPECT_EQ(fixture.call("upload_files", "{\"paths\":[\"/x\"],\"remoteDir\":\" \\u00a0\\t\"}")
                .reply.error,
            "Önce uzak cihazda bir klasör açın.");
  // No paths means nothing to do: an empty result and no error, even without a ready channel.
  EXPECT_EQ(fixture.call("upload_files", R"({"paths":[],"remoteDir":"/tmp"})").reply.result_json,
            "[]");

  // Nothing could be offered: the last path's reason.
  const auto file = fixture.dir() / "a.txt";
  std::ofstream(file) << "a";
  // The first file exists and the second does not, so "Bulunamadı." can only be the reason of the
  // second. The path is pasted into the JSON unescaped and must hold no quotes or backslashes.
  const std::string args =
      R"({"paths":[")" + file.string() + R"(","/yok/b.txt"],"remoteDir":"/tmp"})";
  EXPECT_EQ(fixture.call("upload_files", args).reply.error, "Bulunamadı.");
  EXPECT_EQ(fixture.call("list_file_transfers").reply.result_json, "[]");
  EXPECT_EQ(fixture.call("download_files", R"({"remotePaths":["/a/b.txt"],"localDir":"/yok"})")
                .reply.error,
            "Yerel hedef klasör bulunamadı.");
}

TEST(ClientSessionCommands, LocalFolderListingNeedsNeitherRoleNorPermission) {
  // The switches are left as the fixture sets them, and the role is not the viewer's.
  AppFixture fixture(AppRole::Client);
  std::ofstream(fixture.dir() / "dosya.txt") << "x";
  auto reply =
      fixture.call("list_local_dir", "{\"path\":\"" + fixture.dir().string() + "\"}").reply;
  ASSERT_TRUE(reply.ok) << reply.error;
  auto listing = nlohmann::json::parse(reply.result_json);
  // The listing carries an error field of its own, apart from the reply's, so both are checked.
  EXPECT_TRUE(listing["error"].is_null());
  bool found = false;
  // Looks through all entries, since neither their order nor the absence of other files is
  // assumed.
  for (const auto& entry : listing["entries"]) found |= entry["name"] == "dosya.txt";
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace ty::desktop::app
