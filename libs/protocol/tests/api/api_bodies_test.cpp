/*
 * Checks the JSON reading and writing of the API bodies in both directions: exact output text,
 * values read back, defaults for absent members, and the kind and member named by each refusal.
 * Most cases go through write_body and then read_body, or straight into read_body with
 * hand-written text. The refusal table is driven by small type-erased readers, so bodies of
 * different types share one loop. EnvelopeRequest takes another route: its text is parsed first
 * and the body is read from that parsed value, which must outlive the body because its texts are
 * views into it.
 */
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ty/protocol/api/body_reader.hpp"
#include "ty/protocol/api/body_writer.hpp"
#include "ty/protocol/api/channel_bodies.hpp"
#include "ty/protocol/api/common_bodies.hpp"
#include "ty/protocol/api/directory_bodies.hpp"
#include "ty/protocol/api/presence_bodies.hpp"
#include "ty/protocol/api/request_bodies.hpp"
#include "ty/protocol/api/session_bodies.hpp"

namespace ty::protocol::api {
namespace {

// Sixty-four lower-case hex digits, the form the key members accept. The refusal table shows that
// 64 upper-case digits and a three-digit text are both refused, so changing this value can break
// the round trips that use it.
const std::string kKey(64, 'a');

// Compares the written text before reading it back, so a mistake made the same way by writer and
// reader still shows up against the expected text. The ASSERT leaves only this helper, not the
// calling test, so later bodies are still checked after one fails to read.
template <class T>
void expect_round_trip(const T& body, std::string_view expected_text) {
  const std::string text = write_body(body);
  EXPECT_EQ(text, expected_text);
  auto read = read_body<T>(text);
  ASSERT_TRUE(read.has_value()) << read.error().detail;
  EXPECT_EQ(*read, body);
}

TEST(ApiBodies, WrittenInTableOrderAndReadBack) {
  // Member order belongs to each body and is part of the expected text. PresenceRecord starts with
  // displayId, publicKeyHex, deviceName, while PresenceRequest below is written alphabetically
  // from appVersion, so the two cannot share one order.
  expect_round_trip(
      PresenceRecord{"123456789", "ab", "Masa", "linux", 1700000000000ULL, "00", "11"},
      R"({"displayId":"123456789","publicKeyHex":"ab","deviceName":"Masa","osName":"linux",)"
      R"("timestampUnixMs":1700000000000,"nonceHex":"00","signatureHex":"11"})");
  expect_round_trip(
      PresenceRequest{"0.1.0", "Masa", "1", "n", "linux", "k", "s", 5},
      R"({"appVersion":"0.1.0","deviceName":"Masa","displayId":"1","nonceHex":"n",)"
      R"("osName":"linux","publicKeyHex":"k","signatureHex":"s","timestampUnixMs":5})");
  // An empty inbox still writes its member, as null, and null reads back as no item.
  expect_round_trip(InboxBody{}, R"({"request":null})");
  expect_round_trip(InboxBody{InboxItem{"r", "Op", 7}},
                    R"({"request":{"createdUnixMs":7,"requestId":"r","viewerLabel":"Op"}})");
  // An absent operatorToken is left out of the text altogether, unlike the empty inbox above,
  // which writes null. Which of the two forms an optional member takes depends on the body.
  expect_round_trip(ConnectionRequest{"1", std::nullopt, "Op"},
                    R"({"displayId":"1","viewerLabel":"Op"})");
  expect_round_trip(ConnectionRequest{"1", "t", "Op"},
                    R"({"displayId":"1","operatorToken":"t","viewerLabel":"Op"})");
  expect_round_trip(CreateBody{"r", "c", false},
                    R"({"claimSecret":"c","remoteDesktopReady":false,"requestId":"r"})");
  // Here the missing session token is written as null rather than dropped.
  expect_round_trip(StatusBody{true, "pending", std::nullopt},
                    R"({"found":true,"sessionToken":null,"status":"pending"})");
  // Only mouse is set, yet the seven permission flags are written out, the other six as false. The
  // flags come in alphabetical order, so a new flag changes this text.
  expect_round_trip(
      DecisionRequest{"accept", "1", "n", Permissions{.mouse = true}, "k", "r", "s", 9},
      R"({"decision":"accept","displayId":"1","nonceHex":"n","permissions":{"admin":false,)"
      R"("chat":false,"clipboard":false,"files":false,"keyboard":false,"mouse":true,)"
      R"("screen":false},"publicKeyHex":"k","requestId":"r","signatureHex":"s","timestampUnixMs":9})");
  // Without permissions the member disappears from the text; it is not written as null or as a set
  // of false flags.
  expect_round_trip(DecisionRequest{"reject", "1", "n", std::nullopt, "k", "r", "s", 9},
                    R"({"decision":"reject","displayId":"1","nonceHex":"n","publicKeyHex":"k",)"
                    R"("requestId":"r","signatureHex":"s","timestampUnixMs":9})");
  expect_round_trip(SessionStatusBody{true, SessionFlag{false}},
                    R"({"found":true,"session":{"open":false}})");
  expect_round_trip(EventRequest{"file.transfer", "x"},
                    R"({"action":"file.transfer","detail":"x"})");
  expect_round_trip(RedeemRequest{"r", "t", kKey},
                    R"({"requestId":"r","token":"t","viewerPublicHex":")" + kKey + R"("})");
  expect_round_trip(LookupResponse{true, false}, R"({"found":true,"online":false})");
  expect_round_trip(LoginBody{"tok"}, R"({"token":"tok"})");
  // The order here is not alphabetical: sessionId comes first and signatureHex last.
  expect_round_trip(HandshakeRequest{"s", kKey, 3, "n", "g"},
                    R"({"sessionId":"s","ephemeralPublicHex":")" + kKey +
                        R"(","timestampUnixMs":3,"nonceHex":"n","signatureHex":"g"})");
  expect_round_trip(HandshakeBody{"c", std::nullopt},
                    R"({"clientPublicHex":"c","viewerPublicHex":null})");
  expect_round_trip(EnvelopeList{{{1, "aa", "bb"}, {2, "cc", "dd"}}},
                    R"({"envelopes":[{"seq":1,"nonceHex":"aa","ciphertextHex":"bb"},)"
                    R"({"seq":2,"nonceHex":"cc","ciphertextHex":"dd"}]})");
  expect_round_trip(ErrorBody{"busy"}, R"({"code":"busy"})");
  // These two bodies are checked for writing only and are not read back.
  EXPECT_EQ(write_body(EmptyBody{}), "{}");
  EXPECT_EQ(write_body(NotFoundBody{}), R"({"found":false})");
}

// Compares values only, not text, for bodies that hold other bodies. The order and spelling of
// their members are therefore not pinned down here.
TEST(ApiBodies, NestedBodiesAndPermissionsRoundTrip) {
  const Permissions all{true, true, true, true, true, true, true};
  const RedeemBody redeem{RedeemedBody{"sid", 10, all}, "ticket"};
  auto read = read_body<RedeemBody>(write_body(redeem));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, redeem);
  // The largest 128-bit value must survive the trip through JSON, so this number cannot be read or
  // written through a 64-bit integer or a double without failing the comparison.
  const DecisionBody decision{"s", std::nullopt, core::u128::max(), all};
  auto read_decision = read_body<DecisionBody>(write_body(decision));
  ASSERT_TRUE(read_decision.has_value());
  EXPECT_EQ(*read_decision, decision);
  const PermissionsUpdateRequest update{"Masa", "1", "n", "linux", all, "k", "s", 4};
  auto read_update = read_body<PermissionsUpdateRequest>(write_body(update));
  ASSERT_TRUE(read_update.has_value());
  EXPECT_EQ(*read_update, update);
}

// Not every member may be absent: the refusal table shows that LoginBody needs its token and
// PermissionsUpdateBody its permissions, while the bodies here fall back to defaults.
TEST(ApiBodies, AbsentMembersTakeTheirDefaults) {
  // An empty object is a valid DecisionBody. Permissions may be missing from it, but an explicit
  // null there is refused as NotObject in the table below.
  auto decision = read_body<DecisionBody>("{}");
  ASSERT_TRUE(decision.has_value());
  EXPECT_EQ(*decision, DecisionBody{});
  // The two absent members differ in their default: status becomes an empty text, session_token
  // becomes no value.
  auto status = read_body<StatusBody>(R"({"found":false})");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->status, "");
  EXPECT_FALSE(status->session_token.has_value());
  // The unknown flag x is skipped without a look at its type, and flags that are not named stay
  // false, so only chat ends up set.
  auto flags = read_body<PermissionsUpdateBody>(R"({"permissions":{"chat":true,"x":1}})");
  ASSERT_TRUE(flags.has_value());
  EXPECT_EQ(flags->permissions, Permissions{.chat = true});
  // An unknown member is skipped even when its value is a nested array and object.
  auto extra = read_body<LoginBody>(R"({"token":"t","other":[1,{}]})");
  ASSERT_TRUE(extra.has_value());
}

// One row of the refusal table: the text, the reader to run on it, and the error it must give. The
// member is empty when the error is not tied to a named member.
struct Refusal {
  std::string text;
  // The success type is void so that readers of different body types fit in the same table; a row
  // needs only the error.
  std::function<std::expected<void, BodyError>(std::string_view)> read;
  BodyErrorKind kind;
  std::string_view member;
};

// Wraps read_body<T> so that T is fixed when the row is built. The body itself is thrown away and
// only success or the error passes through.
template <class T>
std::function<std::expected<void, BodyError>(std::string_view)> reader() {
  return [](std::string_view text) -> std::expected<void, BodyError> {
    auto body = read_body<T>(text);
    if (!body) return std::unexpected(body.error());
    return {};
  };
}

// An envelope request is read from a parsed value (its texts are views).
std::expected<void, BodyError> read_envelope_request(std::string_view text) {
  // Parsing is a separate step here, so its failure has to be turned into a BodyError by hand,
  // with the parser's description as the detail. The parsed value stays alive until the function
  // returns, and the body that views it does not leave the function.
  auto root = core::json::parse(text);
  if (!root) return std::unexpected(BodyError{BodyErrorKind::NotJson, {}, describe(root.error())});
  auto body = read_body<EnvelopeRequest>(*root);
  if (!body) return std::unexpected(body.error());
  return {};
}

TEST(ApiBodies, RefusalsNameTheirKindAndMember) {
  // Starts with the quote that closes the direction value and ends before the closing brace. For
  // example, {"seq":0,"direction":"client plus this tail plus } gives one whole object.
  const std::string envelope_tail = R"(","nonceHex":"00","ciphertextHex":"00")";
  // The kinds separate three number faults: 1.5 is WrongType because it is no integer, -1 is
  // OutOfRange, and so is 18446744073709551616, which is 2^64. Duplicate keys and text after the
  // object count as NotJson. An envelope request's seq is refused at 0 and at 9223372036854775808,
  // which is 2^63, so both ends of its range are tested. Array input is NotObject for LoginBody,
  // and for HandshakeBody when it has three values instead of two.
  const std::vector<Refusal> cases = {
      {"not json", reader<LoginBody>(), BodyErrorKind::NotJson, ""},
      {R"({"token":"a","token":"b"})", reader<LoginBody>(), BodyErrorKind::NotJson, ""},
      {R"({"token":"a"} x)", reader<LoginBody>(), BodyErrorKind::NotJson, ""},
      {R"(["a"])", reader<LoginBody>(), BodyErrorKind::NotObject, ""},
      {"{}", reader<LoginBody>(), BodyErrorKind::Missing, "token"},
      {R"({"token":5})", reader<LoginBody>(), BodyErrorKind::WrongType, "token"},
      {R"({"token":null})", reader<LoginBody>(), BodyErrorKind::WrongType, "token"},
      {R"({"found":true,"online":"yes"})", reader<LookupResponse>(), BodyErrorKind::WrongType,
       "online"},
      {R"({"requestId":"r","remoteDesktopReady":false,"claimSecret":null})", reader<CreateBody>(),
       BodyErrorKind::WrongType, "claimSecret"},
      {R"({"request":{"requestId":"x","viewerLabel":"y"}})", reader<InboxBody>(),
       BodyErrorKind::Missing, "createdUnixMs"},
      {R"({"request":{"requestId":"x","viewerLabel":"y","createdUnixMs":1.5}})",
       reader<InboxBody>(), BodyErrorKind::WrongType, "createdUnixMs"},
      {R"({"request":{"requestId":"x","viewerLabel":"y","createdUnixMs":-1}})", reader<InboxBody>(),
       BodyErrorKind::OutOfRange, "createdUnixMs"},
      {R"({"request":"x"})", reader<InboxBody>(), BodyErrorKind::NotObject, ""},
      {R"({"found":true,"session":{}})", reader<SessionStatusBody>(), BodyErrorKind::Missing,
       "open"},
      {R"({"permissions":null})", reader<DecisionBody>(), BodyErrorKind::NotObject, "permissions"},
      {R"({"permissions":{"chat":null}})", reader<PermissionsUpdateBody>(),
       BodyErrorKind::WrongType, "chat"},
      {"{}", reader<PermissionsUpdateBody>(), BodyErrorKind::Missing, "permissions"},
      {R"({"session":{"sessionId":"s"}})", reader<RedeemBody>(), BodyErrorKind::Missing,
       "expiresUnixMs"},
      {R"({"displayId":"1","publicKeyHex":"k","deviceName":"d","osName":"o",)"
       R"("timestampUnixMs":18446744073709551616,"nonceHex":"n","signatureHex":"s"})",
       reader<PresenceRecord>(), BodyErrorKind::OutOfRange, "timestampUnixMs"},
      {R"({"decision":"maybe","displayId":"1","nonceHex":"n","publicKeyHex":"k","requestId":"r",)"
       R"("signatureHex":"s","timestampUnixMs":1})",
       reader<DecisionRequest>(), BodyErrorKind::BadValue, "decision"},
      {R"({"requestId":"r","token":"t","viewerPublicHex":")" + std::string(64, 'A') + R"("})",
       reader<RedeemRequest>(), BodyErrorKind::BadValue, "viewerPublicHex"},
      {R"({"requestId":"r","token":"t","viewerPublicHex":"abc"})", reader<RedeemRequest>(),
       BodyErrorKind::BadValue, "viewerPublicHex"},
      {R"({"envelopes":[{"seq":-1,"nonceHex":"a","ciphertextHex":"b"}]})", reader<EnvelopeList>(),
       BodyErrorKind::OutOfRange, "seq"},
      {R"({"envelopes":{}})", reader<EnvelopeList>(), BodyErrorKind::WrongType, "envelopes"},
      {R"([1,2,3])", reader<HandshakeBody>(), BodyErrorKind::NotObject, ""},
      {R"({"seq":0,"direction":"client)" + envelope_tail + "}", read_envelope_request,
       BodyErrorKind::OutOfRange, "seq"},
      {R"({"seq":9223372036854775808,"direction":"client)" + envelope_tail + "}",
       read_envelope_request, BodyErrorKind::OutOfRange, "seq"},
      {R"({"seq":1,"direction":"server)" + envelope_tail + "}", read_envelope_request,
       BodyErrorKind::BadValue, "direction"},
  };
  // The trace prints the input of the failing row. The ASSERT ends the whole test at the first row
  // that is wrongly accepted, because there is no error to inspect after that.
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = c.read(c.text);
    ASSERT_FALSE(read.has_value());
    // Names are compared instead of enum values so that a failure prints readable text.
    EXPECT_EQ(body_error_name(read.error().kind), body_error_name(c.kind));
    EXPECT_EQ(read.error().member, c.member);
    EXPECT_FALSE(read.error().detail.empty());
  }
}

TEST(ApiBodies, RecordsMayComeAsArraysOfTheirValues) {
  // Values are matched by position in the body's written order: null goes to clientPublicHex and
  // "v" to viewerPublicHex.
  auto handshake = read_body<HandshakeBody>(R"([null,"v"])");
  ASSERT_TRUE(handshake.has_value());
  EXPECT_EQ(*handshake, (HandshakeBody{std::nullopt, "v"}));
  // The outer array stands for the EnvelopeList and holds its single member; the array inside it
  // is the list. Its first envelope is again an array of values and its second an object, so both
  // forms may be mixed in one list.
  auto list =
      read_body<EnvelopeList>(R"([[[3,"a","b"],{"seq":4,"nonceHex":"c","ciphertextHex":"d"}]])");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, (EnvelopeList{{{3, "a", "b"}, {4, "c", "d"}}}));
  // The array form is not open to each body: LoginBody accepts only an object.
  EXPECT_FALSE(read_body<LoginBody>(R"(["t"])").has_value());
}

TEST(ApiBodies, EnvelopeRequestTextsStayInTheParsedValue) {
  // 700 * 1024 gives 716,800 characters, a payload large enough to make copying it costly.
  const std::string hex(700 * 1024, 'f');
  const std::string text = write_body(EnvelopeRequest{hex, "viewer", "0011", 7});
  EXPECT_EQ(text,
            R"({"ciphertextHex":")" + hex + R"(","direction":"viewer","nonceHex":"0011","seq":7})");
  // The parsed value is kept in a local that outlives the body, since the body's texts point into
  // it.
  auto root = core::json::parse(text);
  ASSERT_TRUE(root.has_value());
  auto body = read_body<EnvelopeRequest>(*root);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->ciphertext_hex, hex);
  // Equal addresses prove that the text was not copied. The first member is the right one to
  // compare with because ciphertextHex is written first.
  EXPECT_EQ(body->ciphertext_hex.data(), root->members().front().value.text().data());
  EXPECT_EQ(body->seq, 7u);
}

TEST(ApiBodies, TextsAreEscapedLikeTheJsonLibraryAndBadBytesReplaced) {
  // Covers escapes after long plain runs, control characters, multi-byte characters that must stay
  // as they are, bytes that are not UTF-8, and a two-byte sequence cut off after its first byte at
  // the very end.
  const std::vector<std::string> texts = {
      "",
      "plain",
      std::string(100, 'x') + "\"" + std::string(30, 'y'),  // a quote deep in a long text
      std::string(70, 'x') + "\\" + "\n\t\x01\x1f",
      std::string(65, 'x') + "Çağrı ✓",
      "kötü \xff\xfe bayt",
      std::string(64, 'x') + "\xc3",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const std::string written = write_body(EventRequest{text, "d"});
    // nlohmann::json sorts object keys, which puts action before detail, the same order that
    // write_body gives.
    const nlohmann::json expected = {{"action", text}, {"detail", "d"}};
    // An indent of -1 gives compact output, false leaves non-ASCII characters unescaped, and the
    // replace handler turns ill-formed bytes into U+FFFD instead of throwing. The writer must
    // agree with this byte for byte.
    EXPECT_EQ(written, expected.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

}  // namespace
}  // namespace ty::protocol::api
