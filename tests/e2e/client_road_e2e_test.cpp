// The client's road through the real API server: the client is the
// application layer itself (its state, its loop driven round by round, its
// commands through the bridge, its stream thread on a private Xvfb screen);
// the operator's end is the session library's viewer calls and the viewer
// stream in this process, ticked by the test.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include "../../libs/desktop/tests/app/support/app_fixture.hpp"
#include "../../libs/desktop/tests/stream/stream_fakes.hpp"
#include "e2e_support.hpp"
#include "ty/desktop/app/client_loop.hpp"
#include "ty/desktop/app/client_session.hpp"
#include "ty/desktop/chat/chat.hpp"
#include "ty/desktop/clipboard/clipboard_sharing.hpp"
#include "ty/desktop/files/transfer_store.hpp"
#include "ty/desktop/stream/channel_link_port.hpp"
#include "ty/desktop/stream/viewer_stream.hpp"
#include "ty/input_control/input_events.hpp"
#include "ty/session/transport_selection.hpp"
#include "ty/testing/xvfb.hpp"

// Last: Xlib's macros would clash with the names above.
#include <X11/Xlib.h>

namespace ty {
namespace {

using namespace std::chrono_literals;
namespace da = desktop::app;
namespace ds = desktop::stream;
namespace ic = input_control;

// The size makes pointer positions easy to work out: the move to 0.5, 0.25 lands on 320 * 0.5 =
// 160 and 240 * 0.25 = 60.
constexpr int kWidth = 320;
constexpr int kHeight = 240;

// Each call opens a connection of its own and reads the position relative to the root window. A
// display that cannot be opened gives -1, -1, which matches no expected position, so a waiting
// test goes on to fail instead of crashing.
std::pair<int, int> pointer_on(const std::string& display) {
  Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return {-1, -1};
  Window root, child;
  int px = 0, py = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(x, DefaultRootWindow(x), &root, &child, &px, &py, &wx, &wy, &mask);
  XCloseDisplay(x);
  return {px, py};
}

// A permission set for the commands: the keys given, the others false.
std::string full_permissions(std::string_view given) {
  nlohmann::json set = nlohmann::json::parse(given);
  // {"mouse":true} comes out with the other six keys false, and {} with all seven false. A key
  // that was given keeps its value.
  for (const char* key : {"screen", "mouse", "keyboard", "files", "clipboard", "chat", "admin"})
    if (!set.contains(key)) set[key] = false;
  return "{\"permissions\":" + set.dump() + "}";
}

// The operator's clipboard, in memory.
class MemoryClipboard final : public desktop::SystemClipboard {
 public:
  std::expected<std::string, protocol::ClipboardError> read_text() override { return text; }
  std::expected<void, protocol::ClipboardError> write_text(std::string_view value) override {
    text = std::string(value);
    return {};
  }
  std::string text;
};

// The fake application with a clipboard added. The returned pointer is to a member, so it is valid
// as long as this object lives; the tests read and set memory.text directly.
class ViewerApp final : public ds::testing::FakeApp {
 public:
  desktop::SystemClipboard* clipboard() override { return &memory; }
  MemoryClipboard memory;
};

// Answers at once with the same path on each call, so start_file_send runs without a dialog or a
// user.
class ChosenFile final : public da::FileChooser {
 public:
  explicit ChosenFile(std::filesystem::path path) : path_(std::move(path)) {}
  std::optional<std::filesystem::path> choose_file() override { return path_; }

 private:
  std::filesystem::path path_;
};

// Holds both ends of one session. The client moves when round() is called and its events collect
// in events_; the operator's end is made of the viewer_ members. A test calls open_session first,
// which creates the viewer channel, and then reach_stream if it needs the stream.
class ClientRoadE2e : public e2e::ServerFixture {
 protected:
  // Both ends poll every few milliseconds, so the limit is set high enough not to get in the way.
  void configure(server::ServerConfig& config) override {
    config.rate_limit = {100000.0, 100000.0};
  }

  void SetUp() override {
    // The base fixture has to succeed first, because base_ goes into the client's configuration.
    // DISPLAY is set before the client is built, so that its X connections go to the private
    // screen.
    ASSERT_NO_FATAL_FAILURE(e2e::ServerFixture::SetUp());
    ::setenv("DISPLAY", xvfb_.display().c_str(), 1);
    core::AppConfig config;
    config.network.api_url = base_;
    client_.emplace(da::AppRole::Client, config, e2e::process_http());
    auto& state = client_->state();
    // Events can arrive from the client's stream thread while the test reads them, hence the lock.
    // Payloads are parsed here so that tests compare JSON values and not their text.
    state.road.event_tap = [this](std::string_view name, const std::string& payload) {
      std::lock_guard lock(events_mutex_);
      events_.emplace_back(std::string(name), nlohmann::json::parse(payload));
    };
    auto deps = da::default_client_loop_deps(client_->app(), client_->state_ptr());
    // The override is looked up at each call, so a test can set the time after the loop has been
    // built. While it is empty, real time is used.
    deps.unix_ms = [this]() -> core::u128 {
      return clock_override_ ? *clock_override_ : core::unix_millis_u128();
    };
    // The ends offer their loopback address for the direct link.
    deps.steps.select_transport = [](const session::RelayLink& holder, std::string_view relay_url,
                                     const session::ApiClient& api, session::ChannelState& channel,
                                     const std::optional<std::string>& ticket) {
      (void)session::select_transport_path(holder, relay_url, api, channel, 1, ticket,
                                           {.advertised_host = "127.0.0.1"});
    };
    // The dependencies are moved into the loop, so the replacements above have to be made before
    // this.
    loop_.emplace(client_->state_ptr(), std::move(deps));
    // The operator's transfers get a folder apart from the client's, so a file sent across is a
    // second file and not the source itself.
    viewer_files_ = desktop::files::create_transfer_store(dir_.path() / "viewer", false, {}, {});
  }

  // GoogleTest calls this even when SetUp failed, so client_ may still be empty. The viewer stream
  // goes first, while the client is still there.
  void TearDown() override {
    viewer_stream_.reset();
    if (client_) client_->state().shutdown();
  }

  da::AppState& state() { return client_->state(); }

  // The loop moves on when the test calls this, so a test can change the clock or stop the server
  // between two rounds and look at the result of exactly one.
  void round() {
    loop_->run_round();
    loop_->next_round();
  }

  // Takes the events of one name out of the record, in order, and keeps the others. With A, B, A
  // recorded, taking A returns two payloads and leaves B; taking A again returns none until a new
  // one arrives.
  std::vector<nlohmann::json> take(std::string_view name) {
    std::lock_guard lock(events_mutex_);
    std::vector<nlohmann::json> found;
    std::vector<std::pair<std::string, nlohmann::json>> rest;
    for (auto& [event, payload] : events_) {
      if (event == name) {
        found.push_back(payload);
      } else {
        rest.emplace_back(event, payload);
      }
    }
    events_ = std::move(rest);
    return found;
  }

  // Asks through the bridge command, so tests check the status as the command reports it and not
  // the state behind it.
  nlohmann::json status() {
    return nlohmann::json::parse(client_->call("get_client_status").reply.result_json);
  }

  // The operator asks for the device; its request id and claim secret.
  session::CreatedRequest ask_for_device() {
    auto token = session::operator_login(e2e::api_of(base_), std::string(e2e::kOperator),
                                         operator_password_);
    EXPECT_TRUE(token.has_value());
    auto created =
        session::create_request(e2e::api_of(base_), client_display_id(), "Operatör", *token);
    EXPECT_TRUE(created.has_value());
    return *created;
  }

  std::string client_display_id() {
    auto client = da::lock_client_state(state());
    // The id is copied into the return value before `client` goes out of scope, so the caller
    // holds no reference into the locked state.
    return (*client)->identity().display_id;
  }

  // Round 0 registers presence and the next request is seen in one round;
  // accepting with `permissions` opens a session that the operator redeems.
  void open_session(std::string_view permissions) {
    round();
    // Comparing whole vectors also checks the count: one event and no second one.
    ASSERT_EQ(take("directory-status"), std::vector{nlohmann::json({{"state", "online"}})});
    EXPECT_EQ(session::lookup_device(e2e::api_of(base_), client_display_id()),
              session::LookupOutcome::Online);

    // The request has to be at the server before the next round, which is the one that picks it
    // up.
    request_ = ask_for_device();
    round();
    auto incoming = take("client-status");
    ASSERT_EQ(incoming.size(), 1u);
    EXPECT_EQ(incoming[0]["status"], "incoming");
    EXPECT_EQ(incoming[0]["pendingRequest"]["requestId"], request_.request_id);

    auto accepted = client_->call("accept_connection", full_permissions(permissions));
    ASSERT_TRUE(accepted.reply.ok) << accepted.reply.error;

    // The operator proves the request is its own with the claim secret. The session token is
    // expected now because the client has already accepted.
    auto poll =
        session::poll_request(e2e::api_of(base_), request_.request_id, request_.claim_secret);
    ASSERT_TRUE(poll && poll->session_token);
    auto key = session::generate_ephemeral_key();
    // The public half goes to the server here, before the key is moved into the channel below;
    // after the move it could no longer be read.
    auto grant = session::redeem_session(e2e::api_of(base_), request_.request_id,
                                         *poll->session_token, key.public_hex());
    ASSERT_TRUE(grant.has_value());
    session_id_ = grant->session_id;
    viewer_ticket_ = grant->relay_ticket;
    viewer_channel_.emplace(session::new_viewer_channel(
        grant->session_id, std::move(key), viewer_relay_, viewer_ticket_.value_or("")));
  }

  // The client loop and the operator's end, each on its own thread, until
  // both channels are ready and the transport is chosen; then the viewer
  // stream on the test's thread.
  void reach_stream() {
    // The handshake needs both ends at work, so the operator's end runs beside the rounds on this
    // thread. If an assertion below returns early, the future's destructor still waits for this
    // thread, so it does not outlive the members it uses.
    auto viewer = std::async(std::launch::async, [this] {
      for (int pass = 0; pass < 2000 && !viewer_channel_->encrypted; ++pass) {
        // The pause comes only after a pass without success. With 2000 passes of 5 ms, the wait
        // gives up after some ten seconds.
        if (!session::establish_channel(e2e::api_of(base_), *viewer_channel_, "viewer", "client")) {
          std::this_thread::sleep_for(5ms);
        }
      }
      // The transport is chosen over the encrypted channel, so a handshake that never finished
      // stops here and fails the assertion on viewer.get().
      if (!viewer_channel_->encrypted) return false;
      (void)session::select_transport_path(viewer_relay_, "", e2e::api_of(base_), *viewer_channel_,
                                           2, viewer_ticket_, {.advertised_host = "127.0.0.1"});
      return true;
    });
    bool ready = false;
    for (int pass = 0; pass < 2000 && !ready; ++pass) {
      round();
      // One round may bring several status events, so a ready one must not be overwritten by a
      // later one. Taking them also clears them for the test that follows.
      for (const auto& seen : take("client-status")) ready |= seen["remoteDesktopReady"] == true;
      if (!ready) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(ready);
    // get() waits for the thread to finish; from here on this thread can use viewer_channel_ and
    // viewer_relay_ without a lock.
    ASSERT_TRUE(viewer.get());
    viewer_port_ = std::make_shared<ds::ChannelLinkPort>(
        session::open_channel_link(*viewer_channel_, viewer_relay_), e2e::api_of(base_), "viewer");
    viewer_app_ = std::make_shared<ViewerApp>();
    // A plain pointer: viewer_port_ must live as long as the application uses it. It is declared
    // before viewer_app_ and so is destroyed after it.
    viewer_app_->channel = viewer_port_.get();
    // The stream shares viewer_files_ with the test, so transfers the test prepares or accepts
    // there are the ones the stream carries out.
    viewer_stream_ = std::make_unique<ds::ViewerStream>(
        ds::ViewerStreamInputs{viewer_app_, viewer_port_, ds::testing::switches_all(true),
                               viewer_files_, std::make_shared<desktop::ChatHistory>(),
                               std::make_shared<std::atomic<bool>>(false), ds::StreamClock{}});
  }

  // Ticks the viewer stream until `done` holds (a bounded number of passes).
  bool tick_until(const std::function<bool()>& done, int passes = 3000) {
    // The condition is checked before each tick, so one that already holds costs nothing, and once
    // more after the last tick. The default 3000 passes of 2 ms give at least six seconds.
    for (int pass = 0; pass < passes; ++pass) {
      if (done()) return true;
      viewer_stream_->tick();
      std::this_thread::sleep_for(2ms);
    }
    return done();
  }

  // One matching payload is enough, whatever came before or after it, so progress events in
  // between do not disturb a wait for the final status.
  bool viewer_saw(std::string_view event, const std::function<bool(const nlohmann::json&)>& match) {
    for (const auto& payload : viewer_app_->payloads(event)) {
      if (match(nlohmann::json::parse(payload))) return true;
    }
    return false;
  }

  // Goes straight to the port and past the viewer stream, so a message the client has not
  // permitted still gets sent and the client has to turn it down.
  bool send_from_viewer(std::span<const std::uint8_t> message) {
    return viewer_port_->send_message(message);
  }

  // Declared before client_ and loop_ so that it is destroyed after them: the screen outlasts the
  // client that draws from it.
  ty::testing::XvfbServer xvfb_{kWidth, kHeight};
  std::optional<da::testing::AppFixture> client_;
  std::optional<da::ClientLoop> loop_;
  // Guards events_, which the event tap fills and take() empties.
  std::mutex events_mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
  std::optional<core::u128> clock_override_;

  // Kept after open_session because the disconnect test polls the same request again with its
  // claim secret.
  session::CreatedRequest request_;
  std::string session_id_;
  std::optional<std::string> viewer_ticket_;
  // Filled by the transport selection in reach_stream and then used to open the link; the channel
  // is created with it before that.
  session::RelayLink viewer_relay_;
  std::optional<session::ChannelState> viewer_channel_;
  std::shared_ptr<ds::ChannelLinkPort> viewer_port_;
  std::shared_ptr<ViewerApp> viewer_app_;
  std::shared_ptr<desktop::files::FileTransfers> viewer_files_;
  std::unique_ptr<ds::ViewerStream> viewer_stream_;
};

TEST_F(ClientRoadE2e, AcceptedSessionStreamsAndCarriesInputChatClipboardAndFiles) {
  ASSERT_NO_FATAL_FAILURE(
      open_session(R"({"mouse":true,"files":true,"clipboard":true,"chat":true})"));
  ASSERT_NO_FATAL_FAILURE(reach_stream());

  // The granted set reaches the operator, then pictures of the screen.
  EXPECT_TRUE(tick_until([&] { return viewer_app_->grants.has_value(); }));
  // The expectation above does not stop the test, so this assertion guards the reads of grants
  // below.
  ASSERT_TRUE(viewer_app_->grants);
  EXPECT_TRUE(viewer_app_->grants->mouse);
  EXPECT_FALSE(viewer_app_->grants->keyboard);
  EXPECT_TRUE(tick_until([&] { return !viewer_app_->payloads("screen-frame").empty(); }));

  // Input lands while the mouse is granted.
  ASSERT_TRUE(send_from_viewer(*ic::encode_mouse_packet({ic::MouseEvent::Move{0.5f, 0.25f}})));
  EXPECT_TRUE(tick_until([&] { return pointer_on(xvfb_.display()) == std::pair{160, 60}; }));

  // Chat, operator to client and back.
  desktop::ChatHooks viewer_chat;
  viewer_chat.emit = [](std::string_view, std::string) {};
  auto viewer_history = std::make_shared<desktop::ChatHistory>();
  auto chat_send = [&](std::span<const std::uint8_t> bytes) { return send_from_viewer(bytes); };
  ASSERT_TRUE(desktop::send_chat(viewer_chat, chat_send, session_id_, *viewer_history, "viewer",
                                 true, "Merhaba, ekranınızı görüyorum."));
  EXPECT_TRUE(tick_until([&] {
    auto listed = nlohmann::json::parse(client_->call("list_chat_messages").reply.result_json);
    return !listed.empty() && listed.back()["text"] == "Merhaba, ekranınızı görüyorum.";
  }));
  // The view must have status "received", so a message the operator sent cannot satisfy the wait.
  auto reply = client_->call("send_chat_message", R"({"text":"Tamam, buyurun."})").reply;
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_TRUE(tick_until([&] {
    return viewer_saw("chat-message", [](const nlohmann::json& view) {
      return view["text"] == "Tamam, buyurun." && view["status"] == "received";
    });
  }));

  // The mouse turned off: a move sent after it never lands, while a chat
  // message sent after the move arrives.
  reply = client_
              ->call("update_connection_permissions",
                     full_permissions(R"({"files":true,"clipboard":true,"chat":true})"))
              .reply;
  ASSERT_TRUE(reply.ok) << reply.error;
  // Checked without ticking: the flag must already be off when the command replies, not after a
  // later round.
  EXPECT_FALSE(state().mouse_enabled->load());
  // If obeyed, this would put the pointer near 288, 216, well away from 160, 60. The chat message
  // after it serves as a marker: once it is listed, the earlier move has had its turn.
  ASSERT_TRUE(send_from_viewer(*ic::encode_mouse_packet({ic::MouseEvent::Move{0.9f, 0.9f}})));
  ASSERT_TRUE(desktop::send_chat(viewer_chat, chat_send, session_id_, *viewer_history, "viewer",
                                 true, "fare kapalı mı?"));
  EXPECT_TRUE(tick_until([&] {
    auto listed = nlohmann::json::parse(client_->call("list_chat_messages").reply.result_json);
    return !listed.empty() && listed.back()["text"] == "fare kapalı mı?";
  }));
  EXPECT_EQ(pointer_on(xvfb_.display()), (std::pair{160, 60}));
  // The operator must also be told of the smaller set, not just be refused.
  EXPECT_TRUE(tick_until([&] { return viewer_app_->grants && !viewer_app_->grants->mouse; }));

  // Clipboard text, client to operator and back.
  auto clipboard = da::system_clipboard(state());
  ASSERT_TRUE(clipboard);
  // Writing only fills the client's own clipboard; the command below is what sends it.
  ASSERT_TRUE(clipboard->write_text("istemcinin panosu"));
  reply = client_->call("push_clipboard_text").reply;
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_TRUE(tick_until([&] { return viewer_app_->memory.text == "istemcinin panosu"; }));
  // A different text for the way back, so the client's clipboard cannot match with what it held
  // before.
  viewer_app_->memory.text = "operatörün panosu";
  desktop::ClipboardHooks viewer_clip{[](std::string_view, std::string) {}, &viewer_app_->memory};
  ASSERT_TRUE(desktop::push_clipboard(viewer_clip, chat_send, true));
  EXPECT_TRUE(tick_until([&] {
    auto text = clipboard->read_text();
    return text && *text == "operatörün panosu";
  }));

  // A file from the operator, accepted through the command.
  const auto upload = dir_.path() / "rapor.txt";
  // The temporary stream closes at the end of this statement, so all 300000 bytes are in the file
  // before its size is taken for the offer.
  std::ofstream(upload) << std::string(300'000, 'r');
  // The sender makes the id, and the offer, the accept command and the final event all refer to
  // the transfer by it.
  const std::string upload_id = desktop::files::new_transfer_id();
  auto upload_view = viewer_files_->prepare_file_send(upload_id, upload, false);
  ASSERT_TRUE(upload_view.has_value());
  ASSERT_TRUE(send_from_viewer(*desktop::files::encode_offer(upload_id, upload_view->name,
                                                             upload_view->size, std::nullopt)));
  // The client can accept an offer only after it has arrived, so the test waits for it to be
  // listed.
  EXPECT_TRUE(tick_until([&] {
    auto listed = nlohmann::json::parse(client_->call("list_file_transfers").reply.result_json);
    return !listed.empty() && listed[0]["status"] == "offered";
  }));
  reply = client_->call("accept_file_transfer", "{\"transferId\":\"" + upload_id + "\"}").reply;
  ASSERT_TRUE(reply.ok) << reply.error;
  const auto received = client_->dir() / "d" / "transfers" / "rapor.txt";
  // Completion is seen at the sending end, so the file at the receiving end is waited for and
  // measured separately.
  EXPECT_TRUE(tick_until([&] {
    return viewer_saw("file-transfer", [&](const nlohmann::json& view) {
      return view["transferId"] == upload_id && view["status"] == "completed";
    });
  }));
  EXPECT_TRUE(tick_until([&] { return std::filesystem::exists(received); }));
  EXPECT_EQ(std::filesystem::file_size(received), 300'000u);

  // A file from the client, picked in the dialog and accepted by the operator.
  const auto offered = dir_.path() / "ekran.log";
  std::ofstream(offered) << "günlük satırları\n";
  // The chooser must be replaced before the command, which asks it for the file.
  state().road.file_chooser = std::make_shared<ChosenFile>(offered);
  reply = client_->call("start_file_send").reply;
  ASSERT_TRUE(reply.ok) << reply.error;
  const std::string offer_id = nlohmann::json::parse(reply.result_json)["transferId"];
  EXPECT_TRUE(tick_until([&] {
    return viewer_saw("file-transfer", [&](const nlohmann::json& view) {
      return view["transferId"] == offer_id && view["status"] == "offered";
    });
  }));
  // Accepting records the decision in the operator's store and returns the frame that tells the
  // client; the transfer starts only once that frame has been sent.
  auto accept = viewer_files_->accept_offer(offer_id);
  ASSERT_TRUE(accept.has_value());
  ASSERT_TRUE(send_from_viewer(accept->frame));
  const auto downloaded = dir_.path() / "viewer" / "transfers" / "ekran.log";
  EXPECT_TRUE(tick_until([&] {
    return viewer_saw("file-transfer", [&](const nlohmann::json& view) {
      return view["transferId"] == offer_id && view["status"] == "completed";
    });
  }));
  std::ifstream in(downloaded);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "günlük satırları\n");

  // The operator ends the session at the server: the next round ends it here.
  ASSERT_TRUE(session::end_session(e2e::api_of(base_), session_id_, viewer_ticket_.value_or("")));
  // Drops status events left from earlier, so what is recorded next comes from the ending.
  take("client-status");
  round();
  // The reason "remote" tells an ending found at the server from one by expiry, which reports
  // "expired".
  EXPECT_EQ(take("session-ended"), std::vector{nlohmann::json({{"reason", "remote"}})});
  EXPECT_EQ(status()["status"], "waiting");
  // Ending the session also takes back the file permission and drops the channel, so nothing
  // granted carries over to the next session.
  EXPECT_FALSE(state().files_enabled->load());
  EXPECT_FALSE(**state().channel.lock());
}

// The empty set grants nothing and no stream is started: expiry is decided by the loop and its
// clock alone.
TEST_F(ClientRoadE2e, SessionExpiresAfterItsLastMillisecond) {
  ASSERT_NO_FATAL_FAILURE(open_session("{}"));
  const core::u128 expiry = status()["secureExpiresUnixMs"].get<std::uint64_t>();
  // The expiry millisecond itself still belongs to the session. With an expiry of 1000, a round at
  // 1000 leaves it accepted and a round at 1001 ends it.
  clock_override_ = expiry;
  round();
  EXPECT_TRUE(take("session-ended").empty());
  EXPECT_EQ(status()["status"], "accepted");
  clock_override_ = expiry + 1;
  round();
  EXPECT_EQ(take("session-ended"), std::vector{nlohmann::json({{"reason", "expired"}})});
  EXPECT_EQ(status()["status"], "waiting");
}

TEST_F(ClientRoadE2e, DisconnectWithTheServerStoppedEndsHereAndReachesTheServerLater) {
  ASSERT_NO_FATAL_FAILURE(open_session(R"({"mouse":true})"));
  // Stopped before the command, so the disconnect cannot reach the server and has to take effect
  // locally first.
  server_->stop();
  auto reply = client_->call("disconnect_connection").reply;
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(nlohmann::json::parse(reply.result_json)["status"], "waiting");
  EXPECT_FALSE(state().mouse_enabled->load());
  // No event is expected here: the command's own reply already carries the new status, unlike an
  // ending that a round discovers.
  EXPECT_TRUE(take("session-ended").empty());

  ASSERT_NO_FATAL_FAILURE(start_server());
  // One round after the restart has to be enough to deliver the disconnect that was held back.
  round();
  // Asked from the operator's side, so the status shows what the server knows and not what the
  // client believes.
  auto poll = session::poll_request(e2e::api_of(base_), request_.request_id, request_.claim_secret);
  ASSERT_TRUE(poll.has_value());
  EXPECT_EQ(poll->status, "disconnected");
}

}  // namespace
}  // namespace ty
