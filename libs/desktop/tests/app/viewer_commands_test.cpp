// The viewer's commands through the real bridge, against scripted server
// answers: every error text a server answer can cause, what each outcome
// records in the book, the role check, capture settings and input.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "support/app_fixture.hpp"
#include "support/fake_viewer_server.hpp"
#include "ty/desktop/app/session_ticket.hpp"
#include "ty/session/e2e_crypto.hpp"
#include "ty/testing/tls_test_server.hpp"

namespace ty::desktop::app {
namespace {

using session::LookupOutcome;
using SignalError = session::SignalError;
using testing::AppFixture;
using testing::CallResult;
using testing::FakeViewerServer;

// The recorded session, the channel and the opening of the sent payload use this same ID.
constexpr std::string_view kSession = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// The device name is read when the application starts, so it is set before
// the fixture below builds the application.
struct NamedMachine {
  NamedMachine() { ::setenv("COMPUTERNAME", "masa-1", 1); }
};

// Bases are built before members. As a base, NamedMachine has therefore set the variable by the
// time the initializer of fixture_ starts the application; as a member placed after fixture_ it
// would come too late.
class ViewerCommands : public ::testing::Test, private NamedMachine {
 protected:
  void SetUp() override { fixture_->state().viewer_server = server_; }

  // Gives a table row its own application, with an empty book and no events, and its own server
  // script. The server has to be handed over again because SetUp runs once per test, not once per
  // row.
  void fresh() {
    fixture_ = std::make_unique<AppFixture>(AppRole::Viewer);
    server_ = std::make_shared<FakeViewerServer>();
    fixture_->state().viewer_server = server_;
  }

  CallResult call(const std::string& command, std::string_view args = "{}") {
    return fixture_->call(command, args);
  }

  // The lock is held just while the reference is fetched, not while the caller uses it. It is
  // meant for moments when no command is running; the tests that record a session hold the guard
  // themselves.
  ViewerState& viewer() { return fixture_->state().viewer->lock()->value(); }

  std::unique_ptr<AppFixture> fixture_ = std::make_unique<AppFixture>(AppRole::Viewer);
  std::shared_ptr<FakeViewerServer> server_ = std::make_shared<FakeViewerServer>();
};

// Fails with the text, or succeeds with the entry recorded at `status`.
struct ConnectCase {
  std::string name;
  LookupOutcome lookup = LookupOutcome::Online;
  bool with_password = false;
  // In the table a {} here or in create is a successful answer with an empty value: it does not
  // bring back these defaults.
  std::expected<std::string, SignalError> login = std::string(64, 't');
  std::expected<session::CreatedRequest, SignalError> create =
      session::CreatedRequest{"11111111-2222-4333-8444-555555555555", std::string(64, 'c')};
  // A row fills either this text or the status below, and the loop takes its branch by whether
  // this one is empty.
  std::string error;   // the command's error text, or empty
  std::string status;  // otherwise the entry's and the view's status
};

TEST_F(ViewerCommands, ConnectOutcomesAndTheirTexts) {
  // The rows follow the steps of connecting: lookup, login, request. A lookup that does not find
  // the device online ends there, so its later answers do not matter. Failures that say something
  // about the device or the connection are recorded as a status, while the others are shown as an
  // error and leave no entry.
  const std::vector<ConnectCase> cases = {
      {"offline device", LookupOutcome::Offline, false, {}, {}, "", "offline"},
      {"unknown device", LookupOutcome::NotFound, false, {}, {}, "", "notFound"},
      {"no server configured", LookupOutcome::NotDispatched, false, {}, {}, "", "notDispatched"},
      {"lookup unanswered", LookupOutcome::Unreachable, false, {}, {}, "", "unreachable"},
      {"request sent", LookupOutcome::Online, true, {}, {}, "", "requestPending"},
      {"login: no right",
       LookupOutcome::Online,
       true,
       std::unexpected(SignalError::AuthRequired),
       {},
       "Oturum geçersiz veya yetkiniz yok.",
       ""},
      {"login: wrong password",
       LookupOutcome::Online,
       true,
       std::unexpected(SignalError::BadCredentials),
       {},
       "Operatör kullanıcı adı veya parolası hatalı.",
       ""},
      {"login: too many tries",
       LookupOutcome::Online,
       true,
       std::unexpected(SignalError::RateLimited),
       {},
       "Çok fazla başarısız deneme. Birkaç dakika bekleyip operatör bilgilerini kontrol ederek "
       "tekrar deneyin.",
       ""},
      {"login: server unreachable",
       LookupOutcome::Online,
       true,
       std::unexpected(SignalError::Unreachable),
       {},
       "",
       "unreachable"},
      {"login: not found",
       LookupOutcome::Online,
       true,
       std::unexpected(SignalError::NotFound),
       {},
       "",
       "notFound"},
      {"request: busy",
       LookupOutcome::Online,
       false,
       {},
       std::unexpected(SignalError::Busy),
       "Cihazda bekleyen bir istek var.",
       ""},
      {"request: forbidden",
       LookupOutcome::Online,
       false,
       {},
       std::unexpected(SignalError::Forbidden),
       "Bu cihaza bağlanma yetkiniz yok. Yöneticinizden bu cihazın müşterisine erişim isteyin.",
       ""},
      {"request: login required",
       LookupOutcome::Online,
       false,
       {},
       std::unexpected(SignalError::AuthRequired),
       "Oturum geçersiz veya yetkiniz yok.",
       ""},
      {"request: rate limited",
       LookupOutcome::Online,
       false,
       {},
       std::unexpected(SignalError::RateLimited),
       "Çok fazla başarısız deneme. Birkaç dakika bekleyip operatör bilgilerini kontrol ederek "
       "tekrar deneyin.",
       ""},
      {"request: expired",
       LookupOutcome::Online,
       false,
       {},
       std::unexpected(SignalError::Expired),
       "",
       "unreachable"},
      {"request: offline",
       LookupOutcome::Online,
       false,
       {},
       std::unexpected(SignalError::Offline),
       "",
       "offline"},
      {"request: not found",
       LookupOutcome::Online,
       false,
       {},
       std::unexpected(SignalError::NotFound),
       "",
       "notFound"},
      {"request: rejected",
       LookupOutcome::Online,
       false,
       {},
       std::unexpected(SignalError::Rejected),
       "",
       "unreachable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // Login takes place only with a stored password. The rows about the request mostly leave it
    // out and go straight from lookup to create.
    if (c.with_password) {
      ASSERT_TRUE(call("save_operator_profile",
                       R"({"username":"op","deviceName":"dev","password":"parola"})")
                      .reply.ok);
    }
    server_->lookup = c.lookup;
    server_->login = c.login;
    server_->create = c.create;
    // Saving the profile sends an event of its own, which would otherwise be counted as the
    // connect command's.
    fixture_->clear_events();
    const CallResult result = call("connect_to_device", R"({"targetId":"123 456-789"})");
    ASSERT_TRUE(result.answered);
    if (!c.error.empty()) {
      EXPECT_FALSE(result.reply.ok);
      EXPECT_EQ(result.reply.error, c.error);
      // An error the user has to act on leaves neither an entry nor an event, so the interface
      // keeps the view it had.
      EXPECT_TRUE(viewer().book.entries.empty());
      EXPECT_TRUE(fixture_->events().empty());
    } else {
      ASSERT_TRUE(result.reply.ok) << result.reply.error;
      EXPECT_NE(result.reply.result_json.find(R"("status":")" + c.status + "\""), std::string::npos)
          << result.reply.result_json;
      ASSERT_EQ(viewer().book.entries.size(), 1u);
      // The book and the view must use the same name for the status.
      EXPECT_EQ(last_status_json_name(viewer().book.entries[0].last_status), c.status);
      ASSERT_EQ(fixture_->events().size(), 1u);
      // The event carries the same JSON as the reply, so listeners and the caller see one view.
      EXPECT_EQ(fixture_->events()[0].second, result.reply.result_json);
    }
    // The digits alone go to the server.
    EXPECT_EQ(server_->calls().front(), "lookup 123456789");
  }
}

TEST_F(ViewerCommands, RequestLabelAndTokenFollowTheProfile) {
  server_->lookup = LookupOutcome::Online;
  ASSERT_TRUE(call("connect_to_device", R"({"targetId":"123456789"})").reply.ok);
  // Without a profile the label uses "Operatör" and the machine's name from COMPUTERNAME.
  EXPECT_EQ(server_->calls().back(), "create 123456789 [Operatör · masa-1]");

  server_->clear_calls();
  ASSERT_TRUE(call("save_operator_profile", R"({"username":"ayşe","deviceName":"masa"})").reply.ok);
  ASSERT_TRUE(call("connect_to_device", R"({"targetId":"123456789"})").reply.ok);
  // A name without a password: no login, no token.
  EXPECT_EQ(server_->calls(),
            (std::vector<std::string>{"lookup 123456789", "create 123456789 [ayşe · masa]"}));
  server_->clear_calls();
  ASSERT_TRUE(
      call("save_operator_profile", R"({"username":"ayşe","deviceName":"masa","password":"p"})")
          .reply.ok);
  const CallResult sent = call("connect_to_device", R"({"targetId":"123456789"})");
  ASSERT_TRUE(sent.reply.ok);
  // The whole list is compared, so an extra call or another order fails. The login stands between
  // the lookup and the request because the request carries the token it gives.
  EXPECT_EQ(server_->calls(),
            (std::vector<std::string>{"lookup 123456789", "login ayşe",
                                      "create 123456789 [ayşe · masa] with token"}));
  // This test scripts no answer for the request, so the claim and the request ID are the ones the
  // fake server gives by default.
  EXPECT_EQ(viewer().claim_secret, std::string(64, 'c'));
  EXPECT_EQ(open_request_id(viewer().book), "11111111-2222-4333-8444-555555555555");
}

TEST_F(ViewerCommands, AnInvalidIdIsRefusedBeforeAnyRequest) {
  // One ID too short, one with a leading zero and one too long. The check comes before the lookup,
  // so the server sees nothing.
  for (const char* typed : {"12345", "012345678", "1234567890"}) {
    const CallResult result =
        call("connect_to_device", std::string(R"({"targetId":")") + typed + "\"}");
    EXPECT_EQ(result.reply.error, "Bağlantı kodu geçersiz.");
  }
  EXPECT_TRUE(server_->calls().empty());
  EXPECT_TRUE(viewer().book.entries.empty());
}

TEST_F(ViewerCommands, TheClientRoleIsRefusedBeforeAnySideEffect) {
  // A second application in the client role, with its own server and state, leaves the fixture's
  // viewer out of the matter.
  AppFixture client(AppRole::Client);
  auto server = std::make_shared<FakeViewerServer>();
  client.state().viewer_server = server;
  // Turned on beforehand because a disconnect that got past the role check would tear the
  // session's flags down. It has to be still on at the end.
  client.state().files_enabled->store(true);
  // The arguments are well formed, so the role is the one reason to refuse. The checks after the
  // loop look for the traces these commands would leave: server calls, stored capture settings,
  // flags and events.
  for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
           {"connect_to_device", R"({"targetId":"123456789"})"},
           {"set_capture_settings", R"({"resolution":"720p","fps":"15","monitor":"2"})"},
           {"disconnect_viewer_session", "{}"},
           {"get_viewer_state", "{}"},
           {"save_operator_profile", R"({"username":"a","deviceName":"b"})"},
           {"toggle_favorite", R"({"targetId":"123456789"})"},
           {"remove_viewer_entry", R"({"targetId":"123456789"})"},
           {"send_mouse_event", R"({"event":{"type":"move","x":0.5,"y":0.5}})"},
           {"send_keyboard_event", R"({"event":{"type":"text","text":"a"}})"},
       }) {
    EXPECT_EQ(client.call(command, args).reply.error, "not viewer") << command;
  }
  EXPECT_TRUE(server->calls().empty());
  EXPECT_EQ(**client.state().capture->lock(), CaptureSettings{});
  EXPECT_TRUE(client.state().files_enabled->load());
  EXPECT_TRUE(client.events().empty());
}

TEST_F(ViewerCommands, CaptureSettingsAreStoredAndShown) {
  struct Case {
    std::string args;
    CaptureSettings stored;
    std::string shown;
  };
  auto settings = [](Resolution r, Fps f, std::string monitor) {
    CaptureSettings s;
    s.resolution = r;
    s.fps = f;
    // The command takes no quality, so the stored value stays 55 whatever else is chosen.
    s.quality = 55;
    s.monitor = std::move(monitor);
    return s;
  };
  // Resolution and fps must match exactly: "1080P", " 720p" and "25" become automatic. The monitor
  // is treated more loosely, so " ALL " is trimmed and put in small letters. A monitor that is
  // missing, empty or unknown becomes "primary".
  const std::vector<Case> cases = {
      {R"({"resolution":"1080p","fps":"30"})", settings(Resolution::p1080, Fps::f30, "primary"),
       R"("captureResolution":"1080p","captureFps":"30","captureMonitor":"primary")"},
      {R"({"resolution":"1080P","fps":"25","monitor":" ALL "})",
       settings(Resolution::automatic, Fps::automatic, "all"),
       R"("captureResolution":"automatic","captureFps":"automatic","captureMonitor":"all")"},
      {R"({"resolution":"720p","fps":"60","monitor":"2"})",
       settings(Resolution::p720, Fps::f60, "2"),
       R"("captureResolution":"720p","captureFps":"60","captureMonitor":"2")"},
      {R"({"resolution":" 720p","fps":"15","monitor":"second"})",
       settings(Resolution::automatic, Fps::f15, "primary"), R"("captureMonitor":"primary")"},
      {R"({"resolution":"720p","fps":"15","monitor":""})",
       settings(Resolution::p720, Fps::f15, "primary"), R"("captureMonitor":"primary")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const CallResult result = call("set_capture_settings", c.args);
    // Unknown values are replaced and not refused, so each row succeeds.
    ASSERT_TRUE(result.reply.ok) << result.reply.error;
    EXPECT_EQ(**fixture_->state().capture->lock(), c.stored);
    EXPECT_NE(result.reply.result_json.find(c.shown), std::string::npos)
        << result.reply.result_json;
  }
  // get_viewer_state shows the stored settings; without a session it is idle.
  const CallResult state = call("get_viewer_state");
  EXPECT_NE(state.reply.result_json.find(R"("status":"idle")"), std::string::npos);
  // 720p is what the last row stored; the rows before it were replaced.
  EXPECT_NE(state.reply.result_json.find(R"("captureResolution":"720p")"), std::string::npos);
}

TEST_F(ViewerCommands, BookCommandsAnswerWithTheViewAndTheirErrors) {
  const CallResult added = call("toggle_favorite", R"({"targetId":"987-654-321"})");
  ASSERT_TRUE(added.reply.ok);
  EXPECT_NE(
      added.reply.result_json.find(R"("favorites":[{"displayId":"987 654 321","favorite":true)"),
      std::string::npos);
  // Two different refusals: this ID is malformed, while the one for the removal below is well
  // formed but not in the book.
  EXPECT_EQ(call("toggle_favorite", R"({"targetId":"98765"})").reply.error,
            "Bağlantı kodu geçersiz.");
  EXPECT_EQ(call("remove_viewer_entry", R"({"targetId":"111111111"})").reply.error,
            "Kayıt bulunamadı.");
  EXPECT_TRUE(call("remove_viewer_entry", R"({"targetId":"987654321"})").reply.ok);
  const CallResult profile =
      call("save_operator_profile", R"({"username":" op ","deviceName":"d","password":"x"})");
  EXPECT_NE(
      profile.reply.result_json.find(R"({"username":"op","deviceName":"d","hasPassword":true)"),
      std::string::npos);
  // The toggle, the removal and the profile save each sent one event.
  EXPECT_EQ(fixture_->events().size(), 3u);  // the refused calls send nothing

  // A book that cannot be written: the user sees the fixed sentence only.
  viewer().book_path = fixture_->dir() / "blocked";
  // A folder now stands at the book's path, so the new file cannot take its place and the save
  // fails.
  std::filesystem::create_directories(viewer().book_path);
  EXPECT_EQ(call("toggle_favorite", R"({"targetId":"987654321"})").reply.error,
            "İşlem şu an tamamlanamadı.");
}

// A fake link that keeps what is sent on it.
class RecordingTransport final : public transport::Transport {
 public:
  // The list is shared with the test because the transport itself is handed over to the relay. The
  // test can still read what was sent afterwards.
  explicit RecordingTransport(
      std::shared_ptr<std::vector<std::pair<std::uint64_t, session::Bytes>>> sent)
      : sent_(std::move(sent)) {}
  transport::TransportKind kind() const override { return transport::TransportKind::TcpRelay; }
  std::expected<void, transport::TransportError> send(
      std::uint64_t seq, std::span<const std::uint8_t> payload) override {
    // The span refers to the sender's memory, so the bytes are copied to outlive the call.
    sent_->emplace_back(seq, session::Bytes(payload.begin(), payload.end()));
    return {};
  }
  std::expected<std::optional<protocol::ReceivedData>, transport::TransportError> try_recv()
      override {
    return std::nullopt;
  }
  // Returns at once without waiting, as if the time had run out with nothing received.
  std::expected<std::optional<protocol::ReceivedData>, transport::TransportError> recv_for(
      std::chrono::milliseconds) override {
    return std::nullopt;
  }

 private:
  std::shared_ptr<std::vector<std::pair<std::uint64_t, session::Bytes>>> sent_;
};

TEST_F(ViewerCommands, InputNeedsTheGrantThenTheEncryptedChannel) {
  const std::string mouse = R"({"event":{"type":"leftClick","x":1.5,"y":0.25}})";
  const std::string key = R"({"event":{"type":"keyDown","code":"KeyA","key":"a"}})";
  {
    auto guard = fixture_->state().viewer->lock();
    // The guard sits in its own block so that the lock is free again before the commands below
    // need it.
    ASSERT_TRUE(record_redeemed_session(**guard, "r", kSession, 1, {true, true, true}).has_value());
  }
  // Redeemed, but the loop has not marked the channel encrypted yet.
  EXPECT_EQ(call("send_mouse_event", mouse).reply.error, "Bu izin oturumda kapalı.");
  EXPECT_EQ(call("send_keyboard_event", key).reply.error, "Klavye kontrolü bu oturumda kapalı.");
  viewer().channel_encrypted = true;
  // The view's flag alone does not make a channel. The flag lets the permission check pass, and
  // the command then stops because no channel with a key exists yet.
  EXPECT_EQ(call("send_mouse_event", mouse).reply.error, "Şifreli kanal henüz hazır değil.");

  // An encrypted channel whose key cannot reach anyone: nothing carries it.
  auto key_bytes = std::array<std::uint8_t, 32>{};
  key_bytes[0] = 7;
  {
    // Builds by hand what a finished key exchange would leave: a channel for this session, a key
    // and the encrypted mark. The channel is given the application's relay, which is still empty.
    auto channel = fixture_->state().channel.lock();
    (*channel)->emplace(session::new_viewer_channel(
        std::string(kSession), session::generate_ephemeral_key(), fixture_->state().relay));
    (**channel)->key.emplace(key_bytes);
    (**channel)->encrypted = true;
  }
  EXPECT_EQ(call("send_keyboard_event", key).reply.error, "Klavye olayı gönderilemedi.");

  auto sent = std::make_shared<std::vector<std::pair<std::uint64_t, session::Bytes>>>();
  // Filling the relay afterwards is enough, since the channel looks there when it sends. It does
  // not have to be built again.
  fixture_->state().relay.store(std::make_unique<RecordingTransport>(sent));
  const CallResult clicked = call("send_mouse_event", mouse);
  ASSERT_TRUE(clicked.reply.ok) << clicked.reply.error;
  EXPECT_EQ(clicked.reply.result_json, "null");
  // One message: the key press that failed before is not kept and sent later.
  ASSERT_EQ(sent->size(), 1u);
  // Opening needs the same key, session ID, sender name and sequence number as sealing. Success
  // therefore shows that the number handed to the transport is the one the payload was sealed
  // with.
  auto plain = session::open_relay_payload(key_bytes, kSession, "viewer", sent->at(0).first,
                                           sent->at(0).second);
  ASSERT_TRUE(plain.has_value());
  // Coordinates are limited to the picture before they are sent: 1.5 becomes 1.0, while 0.25
  // passes unchanged.
  EXPECT_EQ(std::string(plain->begin(), plain->end()),
            R"(TYM1{"type":"leftClick","x":1.0,"y":0.25})");
}

// With no live link a session message is an HTTP post. While that post waits
// on a server that does not answer, the channel lock is free for its other
// users; the command answers once the server goes away.
TEST(ViewerCommandSends, AStuckSendHoldsNoChannelLock) {
  using namespace std::chrono_literals;
  struct Case {
    std::string command;
    std::string args;
    std::string error;  // empty: the command succeeds
  };
  // Each of these commands sends one message. The input commands report that it failed, while the
  // capture settings are stored either way and the command succeeds.
  const std::vector<Case> cases = {
      {"send_mouse_event", R"({"event":{"type":"move","x":0.5,"y":0.5}})",
       "Mouse olayı gönderilemedi."},
      {"send_keyboard_event", R"({"event":{"type":"text","text":"a"}})",
       "Klavye olayı gönderilemedi."},
      {"set_capture_settings", R"({"resolution":"720p","fps":"15"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto server = ty::testing::TlsTestServer::plain_http();
    // Queued before the command starts, so that the first request to arrive is the one left
    // without an answer.
    server->push(ty::testing::TestAction::hang());
    core::AppConfig config;
    config.network.api_url = server->url("");
    // The client's own time-out must not end the wait before the test does.
    networking::HttpClientSettings slow;
    // Longer than the two waits of 30 s that can pass before the server is closed, so the post is
    // ended by the closing and not by the client.
    slow.read_timeout = 120s;
    AppFixture fixture(
        AppRole::Viewer, config,
        networking::make_http_access(std::make_shared<const networking::TlsConfig>(), slow));
    {
      // This guard and the channel's below are released at the end of their blocks. A lock still
      // held here would stop the command before it reached the server.
      auto guard = fixture.state().viewer->lock();
      ASSERT_TRUE(
          record_redeemed_session(**guard, "r", kSession, 1, {true, true, true}).has_value());
      (*guard)->channel_encrypted = true;
    }
    {
      auto channel = fixture.state().channel.lock();
      (*channel)->emplace(session::new_viewer_channel(
          std::string(kSession), session::generate_ephemeral_key(), fixture.state().relay));
      (**channel)->key.emplace(std::array<std::uint8_t, 32>{});
      (**channel)->encrypted = true;
    }

    // Starts the command without waiting for its answer, which leaves this thread free to watch
    // the server.
    std::future<webview::Reply> reply = fixture.start(c.command, c.args);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Once the server has counted the request, the command is known to be inside its post. Trying
    // the lock earlier could succeed just because the command had not got that far.
    while (server->request_count() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(server->request_count(), 1u);
    EXPECT_TRUE(server->requests()[0].target.ends_with("/envelopes"));

    // The post is stuck on the server now; another user takes the lock.
    auto locked = std::async(std::launch::async, [&] {
      // Taken on another thread so that a held lock shows up as a time-out and does not block the
      // test itself.
      auto channel = fixture.state().channel.lock();
      return channel.has_value() && channel->value().has_value();
    });
    // Kept in a variable and checked after the server is gone. The future of std::async waits in
    // its destructor, so leaving the test with the lock still blocked would hang it.
    const bool lock_taken = locked.wait_for(30s) == std::future_status::ready;
    server.reset();  // the post fails; a waiting locker gets the lock after it
    EXPECT_TRUE(lock_taken);
    EXPECT_TRUE(locked.get());

    // The failed post must bring the command to an end, and the limit turns a command that stays
    // stuck into a test failure.
    ASSERT_EQ(reply.wait_for(60s), std::future_status::ready);
    const webview::Reply answer = reply.get();
    if (c.error.empty()) {
      EXPECT_TRUE(answer.ok) << answer.error;
    } else {
      EXPECT_EQ(answer.error, c.error);
    }
  }
}

TEST_F(ViewerCommands, DisconnectReportsTearsDownAndCloses) {
  // Without a session: no request, the view closes all the same.
  const CallResult idle = call("disconnect_viewer_session");
  ASSERT_TRUE(idle.reply.ok);
  // The view reports the closed state although no entry was there to change.
  EXPECT_NE(idle.reply.result_json.find(R"("status":"requestClosed")"), std::string::npos);
  EXPECT_TRUE(server_->calls().empty());

  // With a session but no ticket: logged, torn down all the same.
  {
    auto guard = fixture_->state().viewer->lock();
    ASSERT_TRUE(record_request(**guard, "123456789", "r1", "c").has_value());
    ASSERT_TRUE(record_redeemed_session(**guard, "r1", kSession, 1, {true, true}).has_value());
  }
  // Switched on so that the teardown has something to switch off.
  fixture_->state().chat_enabled->store(true);
  ASSERT_TRUE(call("disconnect_viewer_session").reply.ok);
  // Telling the server needs the session's ticket. Without one no call is made, but the local
  // teardown still runs in full.
  EXPECT_TRUE(server_->calls().empty());
  EXPECT_FALSE(fixture_->state().chat_enabled->load());
  EXPECT_FALSE(viewer().session_id.has_value());
  EXPECT_EQ(viewer().book.entries[0].last_status, LastStatus::RequestClosed);

  // With its ticket: the server is told; its failure is only logged.
  {
    auto guard = fixture_->state().viewer->lock();
    ASSERT_TRUE(record_redeemed_session(**guard, "r1", kSession, 1, {true}).has_value());
  }
  // The ticket is stored for this session ID, and the disconnect passes it on: the call below ends
  // in "tk".
  store_session_ticket(fixture_->state(), kSession, std::string("tk"));
  server_->end = std::unexpected(SignalError::Unreachable);
  ASSERT_TRUE(call("disconnect_viewer_session").reply.ok);
  // The one call names the session and its ticket. The command succeeded above although this call
  // was answered with a failure.
  EXPECT_EQ(server_->calls(), (std::vector<std::string>{"end " + std::string(kSession) + " tk"}));
}

}  // namespace
}  // namespace ty::desktop::app
