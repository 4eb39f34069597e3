// The command bridge without a display: names, argument reading in order,
// role texts, replies and the order in which commands run.
#include <unistd.h>

#include <set>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "support/app_fixture.hpp"
#include "ty/desktop/app/command_table.hpp"
#include "ty/webview/errors.hpp"

namespace ty::desktop::app {
namespace {

using testing::AppFixture;

// The framework's errors as the page reads them.
namespace errors {
// Sends commands by name through an `AppFixture` and compares the replies with exact texts.
// Expected argument errors are built with the web view library's own functions, so a row supplies
// just the command, key and detail. The tests follow a call inwards: the name must match, then the
// arguments are read, then the body checks role and state. The later tests break locks on purpose
// and hold the command thread to observe the order of work.
std::string missing_key(std::string_view command, std::string_view key) {
  return webview::describe(webview::errors::missing_key(command, key));
}
// `detail` carries the reader's reason together with the line and column, so a row breaks when the
// spacing or key order of its JSON changes.
std::string invalid_argument(std::string_view command, std::string_view key,
                             std::string_view detail) {
  return webview::describe(webview::errors::invalid_argument(command, key, detail));
}
// The error for a call that brings raw bytes where the command wants to read a key.
std::string byte_payload(std::string_view command, std::string_view key) {
  return webview::describe(webview::errors::byte_payload(command, key));
}
}  // namespace errors

struct Expect {
  const char* command;
  const char* args;
  bool ok;
  std::string text;  // the result JSON when ok, else the error text
};

// Rows run in order against the same fixture, so state left by one row is seen by the next.
// `handled` is checked first because an unknown name has no reply worth comparing. A failed
// `ASSERT_TRUE` returns from this helper alone, and the calling test carries on after it.
void check_all(AppFixture& fixture, std::initializer_list<Expect> cases) {
  for (const Expect& c : cases) {
    auto result = fixture.call(c.command, c.args);
    ASSERT_TRUE(result.handled) << c.command;
    EXPECT_EQ(result.reply.ok, c.ok)
        << c.command << " " << c.args << ": " << result.reply.error << result.reply.result_json;
    EXPECT_EQ(c.ok ? result.reply.result_json : result.reply.error, c.text)
        << c.command << " " << c.args;
  }
}

TEST(CommandTable, HasTheFortyTwoNamesAndMatchesThemExactly) {
  EXPECT_EQ(command_names().size(), 42u);
  // A set drops duplicates, so the same count of 42 here and in the list means that no name occurs
  // twice.
  std::set<std::string_view> unique(command_names().begin(), command_names().end());
  EXPECT_EQ(unique.size(), 42u);
  for (std::string_view name : command_names()) {
    // The bounds are tight: `ping_backend` has 12 characters and `inject_test_connection_request`
    // has 30. A shorter or longer new name needs them moved.
    EXPECT_GE(name.size(), 12u) << name;
    EXPECT_LE(name.size(), 30u) << name;
  }
  AppFixture fixture(AppRole::Client);
  // Near misses in case, spaces, prefix and suffix. They must stay unhandled, which shows that
  // names are neither trimmed nor case-folded nor matched by their beginning.
  for (const char* name : {"Ping_backend", "ping_backend ", " ping_backend", "ping", "plugin:ping",
                           "ping_backendx", ""}) {
    EXPECT_FALSE(fixture.call(name).handled) << '"' << name << '"';
  }
}

TEST(Bridge, BadArgumentsGetTheFrameworksTextsAndRunNoBody) {
  AppFixture fixture(AppRole::Viewer);
  // The column is that of the last character of the bad value. In `{"targetId":123456789}` the
  // number fills columns 13 to 21, so the error says 21. For a missing field it is the closing
  // brace of the inner object, column 41 in the wheel event.
  check_all(
      fixture,
      {
          {"connect_to_device", R"({"targetId":123456789})", false,
           errors::invalid_argument(
               "connect_to_device", "targetId",
               "invalid type: integer `123456789`, expected a string at line 1 column 21")},
          {"connect_to_device", R"({"targetId":null})", false,
           errors::invalid_argument("connect_to_device", "targetId",
                                    "invalid type: null, expected a string at line 1 column 16")},
          {"connect_to_device", "{}", false, errors::missing_key("connect_to_device", "targetId")},
          // Keys are read in the table's order: the first bad one is reported.
          {"save_operator_profile", R"({"deviceName":5})", false,
           errors::missing_key("save_operator_profile", "username")},
          {"save_operator_profile", R"({"username":"op","deviceName":5,"password":7})", false,
           errors::invalid_argument(
               "save_operator_profile", "deviceName",
               "invalid type: integer `5`, expected a string at line 1 column 31")},
          {"upload_files", R"({"paths":"/tmp/a","remoteDir":"/"})", false,
           errors::invalid_argument(
               "upload_files", "paths",
               "invalid type: string \"/tmp/a\", expected a sequence of strings at "
               "line 1 column 17")},
          {"send_mouse_event", R"({"event":{"type":"wheel","x":0.5,"y":0.5}})", false,
           errors::invalid_argument("send_mouse_event", "event",
                                    "missing field `delta` at line 1 column 41")},
          {"set_capture_settings", R"({"fps":"f30"})", false,
           errors::missing_key("set_capture_settings", "resolution")},
      });
  // Arguments come before the body's role check.
  AppFixture client(AppRole::Client);
  // With good arguments `list_remote_dir` would be refused on a client for its permission, so an
  // argument error here proves the order. For `update_connection_permissions` a missing key and a
  // null are two different errors, since the permissions are required there.
  check_all(client,
            {
                {"update_connection_permissions", "{}", false,
                 errors::missing_key("update_connection_permissions", "permissions")},
                {"update_connection_permissions", R"({"permissions":null})", false,
                 errors::invalid_argument(
                     "update_connection_permissions", "permissions",
                     "invalid type: null, expected struct Permissions at line 1 column 19")},
                {"accept_connection", R"({"permissions":{"screen":true}})", false,
                 errors::invalid_argument("accept_connection", "permissions",
                                          "missing field `mouse` at line 1 column 30")},
                {"list_remote_dir", R"({"path":1})", false,
                 errors::invalid_argument(
                     "list_remote_dir", "path",
                     "invalid type: integer `1`, expected a string at line 1 column 9")},
            });
  // Very long texts are read like any other and reach the body's own checks.
  const std::string long_text(1 << 20, 'x');
  // Arguments that are not an object: refused by the first key a command
  // reads; a command that reads none answers.
  check_all(client, {
                        {"connect_to_device", "5", false,
                         errors::invalid_argument(
                             "connect_to_device", "targetId",
                             "invalid type: integer `5`, expected a map at line 1 column 1")},
                        {"get_directory_status", "[1]", true, R"({"state":"idle"})"},
                    });
  // The text is 1,048,576 characters long. Both replies come from the command bodies, which shows
  // that the reader accepted it: one stops at the role check, the other at the encrypted channel
  // that is not ready.
  EXPECT_EQ(client.call("connect_to_device", R"({"targetId":")" + long_text + R"("})").reply.error,
            "not viewer");
  EXPECT_EQ(client.call("send_chat_message", R"({"text":")" + long_text + R"("})").reply.error,
            "Şifreli kanal henüz hazır değil.");
  // Raw bytes have no keys, so the command is refused at the first key it reads, here `text`.
  auto bytes = client.call_bytes("send_chat_message");
  EXPECT_EQ(bytes.reply.error, errors::byte_payload("send_chat_message", "text"));
}

// The arguments in these tables are well formed, so the reply can come only from the body. The
// file commands, the chat window and the elevated restart answer with the closed-permission text
// instead of naming a role.
TEST(Bridge, CommandsOfTheOtherRoleAnswerTheirRoleText) {
  AppFixture client(AppRole::Client);
  check_all(
      client,
      {
          {"get_viewer_state", "{}", false, "not viewer"},
          {"connect_to_device", R"({"targetId":"123 456 789"})", false, "not viewer"},
          {"save_operator_profile", R"({"username":"u","deviceName":"d","password":null})", false,
           "not viewer"},
          {"set_capture_settings", R"({"resolution":"p720","fps":"f30"})", false, "not viewer"},
          {"send_keyboard_event", R"({"event":{"type":"keyDown","code":"KeyA"}})", false,
           "not viewer"},
          {"disconnect_viewer_session", "{}", false, "not viewer"},
          {"list_remote_dir", R"({"path":"/"})", false, "Bu izin oturumda kapalı."},
          {"upload_files", R"({"paths":[],"remoteDir":"/"})", false, "Bu izin oturumda kapalı."},
          {"download_files", R"({"remotePaths":["/a"],"localDir":"/tmp"})", false,
           "Bu izin oturumda kapalı."},
      });
  // `accept_connection` reaches its role check with null and with no key at all, so its
  // permissions are optional. The array form of permissions gets through argument reading as well.
  AppFixture viewer(AppRole::Viewer);
  check_all(viewer, {
                        {"get_client_status", "{}", false, "not client"},
                        {"accept_connection", R"({"permissions":null})", false, "not client"},
                        {"accept_connection", "{}", false, "not client"},
                        {"update_connection_permissions",
                         R"({"permissions":[true,false,false,false,false]})", false, "not client"},
                        {"reject_connection", "{}", false, "not client"},
                        {"disconnect_connection", "{}", false, "not client"},
                        {"show_chat_window", "{}", false, "Bu izin oturumda kapalı."},
                        {"restart_as_admin", "{}", false, "Bu izin oturumda kapalı."},
                    });
  // The refusal is the same for both roles, so it does not depend on a role check.
  for (AppFixture* fixture : {&client, &viewer}) {
    check_all(*fixture, {{"inject_test_connection_request", "{}", false,
                          "Test isteği yalnızca debug derlemesinde kullanılabilir."}});
  }
}

TEST(Bridge, InformationCommandsResolveWithTheirRecords) {
  // These values differ from what other sources report, so their origin can be told apart: phase 7
  // must appear in the app info, while `ping_backend` answers with its own phase 36.
  core::AppConfig config;
  config.app.phase = 7;
  config.app.default_locale = "tr";
  config.app.default_theme = "dark";
  AppFixture fixture(AppRole::Client, config);
  auto info = fixture.call("get_app_info");
  EXPECT_TRUE(info.reply.ok);
  // Only the beginning is compared, because what follows `os` depends on the machine.
  EXPECT_TRUE(info.reply.result_json.starts_with(
      R"({"appKind":"client","appName":"Tessary","version":"0.1.0","phase":7,"os":)"))
      << info.reply.result_json;
  const std::string data = (fixture.dir() / "d").string();
  // A command without a result resolves with the JSON text `null`, as `hide_chat_window` does here
  // with no chat window opened before. A package path of blanks gets the update's own failure
  // text, not an argument error.
  check_all(
      fixture,
      {
          {"get_runtime_status", "{}", true,
           R"({"configSource":"embedded:config/app.toml","brandingSource":"embedded:config/branding.json",)"
           R"("logDirectory":")" +
               data + R"(/logs","dataDirectory":")" + data + R"(","locale":"tr","theme":"dark"})"},
          {"get_directory_status", "{}", true, R"({"state":"idle"})"},
          {"list_chat_messages", "{}", true, "[]"},
          {"list_file_transfers", "{}", true, "[]"},
          {"hide_chat_window", "{}", true, "null"},
          {"check_for_updates", "{}", false, "Güncelleme yapılandırılmamış."},
          {"download_and_verify_update", "{}", false, "Güncelleme yapılandırılmamış."},
          {"apply_verified_update", R"({"packagePath":"   "})", false,
           "Güncelleme doğrulanamadı veya uygulanamadı."},
      });
  ty::testing::write_file(fixture.dir() / "listed" / "notlar.txt", "abc");
  // A local listing answers no remote request, so its `requestId` is empty. The path and the file
  // details vary between runs and are left out of the comparison.
  auto listing = fixture.call("list_local_dir",
                              R"({"path":")" + (fixture.dir() / "listed").string() + R"("})");
  EXPECT_TRUE(listing.reply.result_json.starts_with(R"({"requestId":"","path":")"))
      << listing.reply.result_json;
  EXPECT_NE(listing.reply.result_json.find(R"("name":"notlar.txt",)"), std::string::npos)
      << listing.reply.result_json;
  // The unknown key `ignored` is not an error. The comparison stops at `elapsedMs`, which changes
  // from run to run.
  auto ping = fixture.call("ping_backend", R"({"ignored":[1,2]})");
  EXPECT_TRUE(ping.reply.result_json.starts_with(
      R"({"ok":true,"message":"pong","backend":"tessary-native","phase":36,"elapsedMs":)"))
      << ping.reply.result_json;
  // This command reads no argument, so a byte payload does not trouble it, unlike
  // `send_chat_message`. The expected answer follows the effective user, so the test also passes
  // when run as root.
  auto elevation = fixture.call_bytes("get_elevation_status");
  EXPECT_EQ(elevation.reply.result_json, ::geteuid() == 0
                                             ? R"({"supported":true,"elevated":true})"
                                             : R"({"supported":true,"elevated":false})");
  auto status = fixture.call("get_client_status");
  ASSERT_TRUE(status.reply.ok) << status.reply.error;
  EXPECT_NE(status.reply.result_json.find(R"("status":"waiting","pendingRequest":null,)"),
            std::string::npos);
  auto perf = fixture.call("get_perf_snapshot");
  EXPECT_TRUE(perf.reply.result_json.starts_with(R"({"mode":"idle","startupMs":)"))
      << perf.reply.result_json;
  // The first snapshot only takes the processor baseline.
  EXPECT_NE(perf.reply.result_json.find(R"("cpuPercent":null,)"), std::string::npos);
  // Without a session there is no picture or connection to measure, so the frame rate and latency
  // are null rather than 0.
  EXPECT_NE(perf.reply.result_json.find(R"("pollIntervalSecs":5,"fps":null,"latencyMs":null,)"),
            std::string::npos);
}

TEST(Bridge, APoisonedRoleLockGivesItsTextAndNeverEndsTheProcess) {
  AppFixture client(AppRole::Client);
  // The guard is destroyed while the exception unwinds, and that is what marks the lock as
  // poisoned. The catch block then lets the test go on to ask for the status.
  try {
    auto guard = client.state().client->lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  check_all(client, {{"get_client_status", "{}", false, "İstemci durumu kilitlenemedi"}});
  // The directory status has a lock of its own and has to be poisoned separately; its failure has
  // a different text.
  try {
    auto guard = client.state().directory_status.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  check_all(client, {{"get_directory_status", "{}", false, "Dizin durumu kilitlenemedi"}});
}

TEST(Bridge, CommandsRunOneAtATimeInArrivalOrderOffTheCallingThread) {
  AppFixture fixture(AppRole::Client);
  // Hold the command thread inside a command until every call is queued.
  std::promise<void> release;
  // The closure below keeps its own copy of the future, which a plain `std::future` would not
  // allow.
  std::shared_future<void> released = release.get_future().share();
  // Atomic because the command thread writes it and the test thread reads it.
  std::atomic<bool> off_caller{false};
  const auto caller = std::this_thread::get_id();
  ASSERT_TRUE(fixture.state().commands.submit([&, released] {
    off_caller = std::this_thread::get_id() != caller;
    // Without this wait early calls could finish before later ones were queued, and the test would
    // say little about the order of a full queue.
    released.wait();
  }));
  std::vector<std::future<webview::Reply>> replies;
  std::vector<std::string> order;
  std::mutex order_mutex;
  for (int i = 0; i < 20; ++i) {
    replies.push_back(fixture.start(i % 2 ? "ping_backend" : "get_directory_status"));
    // A marker follows each call, giving 40 queued items in turn. `i` is captured by value because
    // the loop moves on before the marker runs.
    ASSERT_TRUE(fixture.state().commands.submit([&, i] {
      std::lock_guard lock(order_mutex);
      order.push_back(std::to_string(i));
    }));
  }
  // This has to come before the first `get()`, which would otherwise wait forever for a reply
  // stuck behind the held command.
  release.set_value();
  for (auto& reply : replies) EXPECT_TRUE(reply.get().ok);
  EXPECT_TRUE(off_caller);
  // Marker 19 is queued after the last call, so having all the replies does not prove that it ran.
  // `stop()` is expected to finish the queued work first; `order` is then read without its mutex,
  // and a dropped marker would show as a size below 20.
  fixture.state().commands.stop();
  ASSERT_EQ(order.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], std::to_string(i));
}

}  // namespace
}  // namespace ty::desktop::app
