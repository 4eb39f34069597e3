/*
 * Exercises command calls without a window or event loop: a call is built from JSON text or raw
 * bytes, its arguments are read, and its answers land in a local list. The argument tests compare
 * values and exact error texts, while the responder tests count the replies to show that a call is
 * answered once, even when it is dropped. The remaining tests cover state shared by type, event
 * observers, permission lookups and building a context on a separate thread. A reply list must
 * outlive the calls that write to it, since dropping an unanswered call also sends a reply.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <atomic>
#include <thread>

#include "ty/webview/builder.hpp"
#include "ty/webview/context_thread.hpp"
#include "ty/webview/invoke.hpp"
#include "ty/webview/permissions.hpp"

namespace {

using nlohmann::json;
using ty::webview::Invoke;
using ty::webview::Reply;
using ty::webview::Responder;

// Collects replies in arrival order, so a test can check their number as well as their content.
struct Captured {
  std::vector<Reply> replies;
};

// The responder gets its own copy of the command name before the string is moved into the Invoke.
// Its callback holds captured by reference, so the Captured object has to be declared before the
// call and destroyed after it.
Invoke make_call(ty::webview::Payload payload, Captured& captured, std::string command) {
  Responder responder(command, [&captured](Reply r) { captured.replies.push_back(std::move(r)); });
  return Invoke(std::move(command), std::move(payload), "main", ty::webview::App{}, responder);
}

// The arguments as the page's JSON text.
Invoke make_call(std::string_view args, Captured& captured, std::string command = "cmd") {
  auto parsed = ty::core::json::parse(args);
  EXPECT_TRUE(parsed.has_value()) << args;
  return make_call(ty::webview::Payload(std::move(*parsed)), captured, std::move(command));
}

TEST(InvokeArguments, RequiredTextByKey) {
  Captured sink;
  struct Case {
    const char* args;
    std::optional<std::string> value;
    std::string error;
  };
  // An empty value means that the read must fail with the given text. The column in a message is
  // where the parser stood after the offending value: in {"targetId":123456789} the number fills
  // columns 13 to 21, hence column 21, and null in the same place ends at column 16.
  for (const auto& c : std::vector<Case>{
           {R"({"targetId":"123456789"})", "123456789", ""},
           {R"({"targetId":"","other":1})", "", ""},
           {R"({})", std::nullopt, "command cmd needs the key targetId"},
           {R"({"targetid":"x"})", std::nullopt, "command cmd needs the key targetId"},
           {R"({"targetId":123456789})", std::nullopt,
            "command cmd: wrong value for key targetId: invalid type: integer `123456789`, "
            "expected a string at line 1 column 21"},
           {R"({"targetId":null})", std::nullopt,
            "command cmd: wrong value for key targetId: invalid type: null, expected a string at "
            "line 1 column 16"},
           {R"(["x"])", std::nullopt,
            "command cmd: wrong value for key targetId: invalid type: sequence, expected a map at "
            "line 1 column 5"},
       }) {
    auto call = make_call(c.args, sink);
    auto got = call.arg<std::string>("targetId");
    if (c.value) {
      ASSERT_TRUE(got.has_value()) << c.args;
      EXPECT_EQ(*got, *c.value);
    } else {
      ASSERT_FALSE(got.has_value()) << c.args;
      EXPECT_EQ(ty::webview::describe(got.error()), c.error);
    }
  }
}

TEST(InvokeArguments, OptionalTextTreatsNullAsAbsentButKeepsEmpty) {
  Captured sink;
  // The outer dereference opens the expected and the inner optional says whether there was a
  // value, so absent and null are successes holding nullopt.
  EXPECT_EQ(*make_call("{}", sink).optional_arg<std::string>("password"), std::nullopt);
  EXPECT_EQ(*make_call(R"({"password":null})", sink).optional_arg<std::string>("password"),
            std::nullopt);
  EXPECT_EQ(*make_call(R"({"password":""})", sink).optional_arg<std::string>("password"),
            std::optional<std::string>(""));
  // Here the expected itself is empty: a value of the wrong type is an error and is not treated as
  // absent.
  EXPECT_FALSE(make_call(R"({"password":false})", sink).optional_arg<std::string>("password"));
}

TEST(InvokeArguments, OtherKinds) {
  Captured sink;
  // The value of big is 2^64 - 1, the largest std::uint64_t, so it fits the unsigned read and must
  // fail the signed one. In the same way neg must fail the unsigned read.
  auto call =
      make_call(R"({"paths":["/a","/b"],"one":"/a","mixed":["/a",1],"big":18446744073709551615,)"
                R"("neg":-3,"flag":true,"any":{"x":[1,2.5,null,"ç"]}})",
                sink);
  EXPECT_EQ(*call.arg<std::vector<std::string>>("paths"), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_FALSE(call.arg<std::vector<std::string>>("one"));
  EXPECT_FALSE(call.arg<std::vector<std::string>>("mixed"));
  EXPECT_FALSE(call.arg<std::int64_t>("big"));  // no silent wrap-around
  EXPECT_EQ(*call.arg<std::uint64_t>("big"), 18446744073709551615ull);
  EXPECT_FALSE(call.arg<std::uint64_t>("neg"));
  EXPECT_EQ(*call.arg<std::int64_t>("neg"), -3);
  EXPECT_FALSE(call.arg<std::int64_t>("flag"));
  EXPECT_TRUE(*call.arg<bool>("flag"));
  EXPECT_EQ(*call.arg<json>("any"), json({{"x", {1, 2.5, nullptr, "ç"}}}));
  EXPECT_EQ(*call.arg<json>("big"), json(18446744073709551615ull));
}

TEST(InvokeArguments, ApplicationReaderMessageIsCarried) {
  Captured sink;
  // The reader's error text becomes the tail of the framework's message. The array below has two
  // items, fewer than five, so the read fails with "need 5 flags" after the command and key.
  auto reader = [](const ty::core::json::Value& v) -> std::expected<int, std::string> {
    if (v.items().size() < 5) return std::unexpected(std::string("need 5 flags"));
    return static_cast<int>(v.items().size());
  };
  auto call = make_call(R"({"permissions":[true,false]})", sink);
  auto got = call.arg_with("permissions", reader);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            ty::webview::errors::invalid_argument("cmd", "permissions", "need 5 flags"));
  EXPECT_EQ(ty::webview::describe(got.error()),
            "command cmd: wrong value for key permissions: need 5 flags");
  // An absent key gives an empty optional and not an error, even with a reader of the
  // application's own.
  EXPECT_EQ(*call.optional_arg_with("absent", reader), std::nullopt);
}

TEST(InvokeArguments, BytePayloadFailsOnlyWhenAKeyIsRead) {
  Captured sink;
  auto call =
      make_call(ty::webview::Payload(std::vector<std::uint8_t>{1, 2, 3}), sink, "send_mouse_event");
  // Even an optional read fails here: raw bytes have no keys, so the key cannot count as merely
  // absent.
  auto got = call.optional_arg<std::string>("event");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ty::webview::WebviewErrorKind::BytePayload);
  EXPECT_EQ(ty::webview::describe(got.error()),
            "command send_mouse_event reads the key event from a JSON object, not from raw bytes");
}

TEST(InvokeResponder, AnswersExactlyOnce) {
  Captured sink;
  {
    auto call = make_call("{}", sink);
    call.resolve({{"a", 1}});
    call.reject("late");
    // A copied responder shares the answered state with the call, so its answer is ignored as
    // well.
    auto copy = call.responder();
    copy.resolve(2);
  }
  ASSERT_EQ(sink.replies.size(), 1u);
  EXPECT_TRUE(sink.replies[0].ok);
  EXPECT_EQ(sink.replies[0].result_json, R"({"a":1})");
}

TEST(InvokeResponder, SerialisedResultKeepsItsKeyOrder) {
  Captured sink;
  // ordered_json keeps insertion order, whereas plain nlohmann::json sorts its keys and would put
  // canAccept first. The expected text therefore shows that resolve_json passes the order on
  // unchanged.
  nlohmann::ordered_json ordered{{"status", "waiting"}, {"displayId", "123"}, {"canAccept", false}};
  make_call("{}", sink).resolve_json(ordered.dump());
  // Text cut off after the key is not sent to the page as a success; the call is rejected with an
  // error naming the command.
  make_call("{}", sink, "broken").resolve_json("{\"a\":");
  ASSERT_EQ(sink.replies.size(), 2u);
  EXPECT_EQ(sink.replies[0].result_json,
            R"({"status":"waiting","displayId":"123","canAccept":false})");
  EXPECT_FALSE(sink.replies[1].ok);
  EXPECT_EQ(sink.replies[1].error, "command broken answered with text that is not JSON");
}

TEST(InvokeResponder, UnansweredCallIsRejectedWhenDropped) {
  Captured sink;
  { auto call = make_call("{}", sink, "show_chat_window"); }
  ASSERT_EQ(sink.replies.size(), 1u);
  EXPECT_FALSE(sink.replies[0].ok);
  EXPECT_EQ(sink.replies[0].error, "command show_chat_window ended without an answer");
}

TEST(FrameworkErrors, TextsTheRestOfTheFrameworkShows) {
  namespace errors = ty::webview::errors;
  const std::vector<std::pair<ty::webview::WebviewError, std::string>> cases = {
      {errors::command_not_found("x"), "unknown command: x"},
      {errors::window_not_found("chat"), "window not found: chat"},
      {errors::window_without_label(), "a window needs a label"},
      {errors::loop_not_running(), "the event loop is not running"},
      {errors::no_display(), "cannot open the display"},
      {errors::no_data_folder(), "no folder for the web view's data"},
      {errors::data_folder_failed("/d", "Permission denied"),
       "web view data directory /d: Permission denied"},
      {errors::asset_damaged("/index.html"), "asset /index.html cannot be expanded"},
      {errors::malformed_call(), "malformed command call"},
      {errors::bridge_refused(),
       "the command bridge accepts calls only from the application's pages"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(ty::webview::describe(error), text);
}

TEST(InvokeState, MissingStateIsTheFrameworkError) {
  // A type local to this test cannot have been registered by anyone else.
  struct NotManaged {};
  Captured sink;
  auto got = make_call("{}", sink).state<NotManaged>();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ty::webview::WebviewErrorKind::StateNotManaged);
  EXPECT_NE(ty::webview::describe(got.error()).find("no managed state of type"), std::string::npos);
}

TEST(InvokeState, ManagedStateIsFoundByTypeFromAnyThread) {
  struct Counter {
    // Atomic because four threads increment it without a lock.
    std::atomic<int> value{0};
  };
  ty::webview::Builder builder;
  auto counter = std::make_shared<Counter>();
  EXPECT_TRUE(builder.manage(counter));
  EXPECT_FALSE(builder.manage(std::make_shared<Counter>()));  // the first one stays
  ty::webview::App app = builder.app();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // Each thread holds its own copy of app, and all copies must lead to the same Counter.
    threads.emplace_back([app] {
      auto found = app.state<Counter>();
      if (found) ++(*found)->value;
    });
  }
  for (auto& t : threads) t.join();
  // Four increments seen through the first pointer show that the refused second Counter did not
  // take its place.
  EXPECT_EQ(counter->value.load(), 4);
  // Without the event loop, window calls fail instead of waiting.
  EXPECT_FALSE(app.get_window("main").has_value());
  EXPECT_FALSE(app.create_window({}).has_value());
}

TEST(EventObservers, SeeEveryEventWithoutTheEventLoop) {
  ty::webview::Builder builder;
  std::vector<std::pair<std::string, std::string>> seen;
  // The arguments are views, so they are copied into strings to be compared after the emit calls
  // have returned.
  builder.observe_events([&seen](std::string_view event, std::string_view payload) {
    seen.emplace_back(std::string(event), std::string(payload));
  });
  ty::webview::App app = builder.app();
  app.emit("to-all", json{{"a", 1}});
  // The keys arrive as b, a, exactly as written; passing through a sorting json object would turn
  // them round.
  app.emit_json("ordered", R"({"b":2,"a":1})");
  app.emit_json("broken", "{not json");  // dropped before it reaches anyone
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (std::pair<std::string, std::string>{"to-all", R"({"a":1})"}));
  EXPECT_EQ(seen[1], (std::pair<std::string, std::string>{"ordered", R"({"b":2,"a":1})"}));
}

TEST(Permissions, GrantNamesWindowAndCommandExactly) {
  // A grant pairs each of its windows with each of its commands, and grants do not mix: chat
  // appears only in the first one, so it may minimize but not listen. Command names are
  // case-sensitive, and an empty set allows nothing.
  ty::webview::PermissionSet set(
      {{{"main", "chat"}, {"plugin:window|minimize"}}, {{"main"}, {"plugin:event|listen"}}});
  EXPECT_TRUE(set.allows("main", "plugin:window|minimize"));
  EXPECT_TRUE(set.allows("chat", "plugin:window|minimize"));
  EXPECT_TRUE(set.allows("main", "plugin:event|listen"));
  EXPECT_FALSE(set.allows("chat", "plugin:event|listen"));
  EXPECT_FALSE(set.allows("main", "plugin:window|set_size"));
  EXPECT_FALSE(set.allows("other", "plugin:window|minimize"));
  EXPECT_FALSE(set.allows("main", "plugin:window|Minimize"));
  EXPECT_FALSE(ty::webview::PermissionSet{}.allows("main", "plugin:window|minimize"));
}

TEST(ContextThread, BuildsOnAnEightMebibyteStack) {
  std::size_t stack = 0;
  auto context = ty::webview::build_context_on_thread([&] {
    // The attributes are read inside the callback, so they describe the thread that runs the build
    // and not the test's thread.
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    ty::webview::Context c;
    c.identifier = "x";
    return c;
  });
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->identifier, "x");
  // The system may round a stack size up, so the constant is a lower bound.
  EXPECT_GE(stack, ty::webview::kContextThreadStack);
}

TEST(ContextThread, FailureInsideTheBuildIsReported) {
  // The return type is spelled out because a lambda that only throws would be deduced as returning
  // void. The exception must come back as an error value; one that escaped a thread function would
  // end the process.
  auto context = ty::webview::build_context_on_thread(
      []() -> ty::webview::Context { throw std::bad_alloc(); });
  ASSERT_FALSE(context.has_value());
  EXPECT_EQ(context.error(), ty::webview::ContextBuildError::BuildFailed);
  EXPECT_EQ(ty::webview::to_string(ty::webview::ContextBuildError::ThreadNotCreated),
            "unable to create thread with 8MiB stack");
}

}  // namespace
