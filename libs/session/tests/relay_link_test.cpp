/*
 * Tests RelayLink, a holder for one end of a frame connection, over in-process pairs instead of a
 * network. Frames enter through relay_send with a sequence number and come out of relay_receive in
 * batches, oldest first. When a send or a receive finds the connection broken, the holder is
 * emptied and the break is logged once. The closing tests cover open_relay_payload, which turns a
 * frame's payload back into plaintext and ties it to the frame's number.
 */
#include "ty/session/relay_link.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "ty/session/session_cipher.hpp"
#include "ty/testing/log_capture.hpp"

namespace ty::session {
namespace {

using ty::protocol::Role;

const std::string kSession = "0123456789abcdef0123456789abcdef";

// This thread's network log, and how often a text occurs in it.
class CapturedLog {
 public:
  std::string network() const { return logs_.network(); }
  std::size_t count(std::string_view needle) const {
    const std::string text = network();
    std::size_t found = 0;
    // The search resumes one character after each hit, so overlapping occurrences would be counted
    // too.
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
      ++found;
    return found;
  }

 private:
  ty::testing::LogCapture logs_;
};

// Joins two holders through one in-process pair. The capacity limits how many frames may queue at
// an end before a send has to wait.
struct LinkedHolders {
  RelayLink client;
  RelayLink viewer;
  explicit LinkedHolders(std::size_t capacity = 64) {
    auto pair = ty::transport::make_in_process_pair(
        Role::Client, Role::Viewer, ty::transport::TransportKind::TcpRelay, capacity);
    client.store(std::move(pair.first));
    viewer.store(std::move(pair.second));
  }
};

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

TEST(RelayLink, CarriesFramesBetweenHoldersAndCopiesShareTheLink) {
  LinkedHolders link;
  RelayLink stream_copy = link.client;  // what a channel link holds
  EXPECT_TRUE(relay_link_up(stream_copy));
  // One frame goes through the copy and one through the original; both arrive at the same viewer,
  // in the order they were sent.
  EXPECT_TRUE(relay_send(stream_copy, 2, bytes_of("one")));
  EXPECT_TRUE(relay_send(link.client, 3, bytes_of("two")));

  auto items = relay_receive(link.viewer);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].seq, 2u);
  EXPECT_EQ(items[0].payload, bytes_of("one"));
  EXPECT_EQ(items[1].seq, 3u);
  EXPECT_TRUE(relay_receive(link.viewer).empty());

  // With no link stored, the calls fail quietly: send gives false and receive gives an empty list.
  RelayLink empty;
  EXPECT_FALSE(relay_link_up(empty));
  EXPECT_FALSE(relay_send(empty, 4, bytes_of("x")));
  EXPECT_TRUE(relay_receive(empty).empty());
}

TEST(RelayLink, OversizedMessageKeepsTheLink) {
  CapturedLog log;
  LinkedHolders link;
  // One byte over the limit. The false returned here does not mean a broken link, so a caller has
  // to ask relay_link_up to tell the two apart.
  EXPECT_FALSE(relay_send(link.client, 2, Bytes(ty::protocol::kMaxRelayPayload + 1)));
  EXPECT_TRUE(relay_link_up(link.client));
  EXPECT_EQ(log.count("mesaj relay'e sığmadı; HTTP yedeğiyle gidecek"), 1u);
  EXPECT_NE(log.network().find("\"bytes\":400001"), std::string::npos);
  EXPECT_NE(log.network().find("protokol: çerçeve çok büyük"), std::string::npos);
  EXPECT_TRUE(relay_send(link.client, 3, Bytes(ty::protocol::kMaxRelayPayload)));
}

TEST(RelayLink, BrokenSendEmptiesTheHolderOnce) {
  CapturedLog log;
  LinkedHolders link;
  close_relay_link(link.viewer);  // the far end goes away
  EXPECT_FALSE(relay_link_up(link.viewer));
  // This send discovers the break and empties the holder. The next one finds no link at all and
  // logs nothing, hence the count of one.
  EXPECT_FALSE(relay_send(link.client, 2, bytes_of("lost")));
  EXPECT_FALSE(relay_link_up(link.client));
  EXPECT_FALSE(relay_send(link.client, 3, bytes_of("lost")));
  EXPECT_EQ(log.count("doğrudan/relay bağlantısı koptu"), 1u);
}

TEST(RelayLink, ReceiveTakesAtMost64OldestFirst) {
  // Room for 100 frames lets all 70 sends finish before anything is read; with the default of 64
  // the 65th would wait.
  LinkedHolders link(100);
  for (std::uint64_t seq = 1; seq <= 70; ++seq)
    ASSERT_TRUE(relay_send(link.client, seq, bytes_of("f")));
  auto first = relay_receive(link.viewer);
  ASSERT_EQ(first.size(), 64u);
  EXPECT_EQ(first.front().seq, 1u);
  EXPECT_EQ(first.back().seq, 64u);
  auto rest = relay_receive(link.viewer);
  // 70 sent less the 64 of the first batch.
  ASSERT_EQ(rest.size(), 6u);
  EXPECT_EQ(rest.front().seq, 65u);
}

TEST(RelayLink, EndedLinkStillDeliversWhatWasQueued) {
  CapturedLog log;
  LinkedHolders link;
  for (std::uint64_t seq = 2; seq <= 4; ++seq)
    ASSERT_TRUE(relay_send(link.client, seq, bytes_of("q")));
  close_relay_link(link.client);
  // One call both hands over the three queued frames and notices the end, which is why the holder
  // is already empty afterwards.
  auto items = relay_receive(link.viewer);
  EXPECT_EQ(items.size(), 3u);
  EXPECT_FALSE(relay_link_up(link.viewer));
  EXPECT_EQ(log.count("doğrudan/relay alımı koptu"), 1u);
  EXPECT_TRUE(relay_receive(link.viewer).empty());
  EXPECT_EQ(log.count("doğrudan/relay alımı koptu"), 1u);
}

TEST(RelayLink, ASendWaitingOnTheLinkHoldsUpNoReceive) {
  // Room for one frame at each end: the client's second send waits until the
  // viewer takes the first.
  LinkedHolders link(1);
  ASSERT_TRUE(relay_send(link.client, 2, bytes_of("fills the queue")));
  ASSERT_TRUE(relay_send(link.viewer, 7, bytes_of("for the client")));
  // Written by the sending thread and read by this one, so it has to be atomic.
  std::atomic<bool> sent{false};
  std::jthread stuck([&] { sent = relay_send(link.client, 3, bytes_of("waits")); });
  // Gives the thread time to reach its wait; without the pause, sent could be false merely because
  // the send had not begun.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(sent.load());

  // Run on another thread so that the wait for it can be limited to two seconds.
  auto receive = std::async(std::launch::async, [&] { return relay_receive(link.client); });
  ASSERT_EQ(receive.wait_for(std::chrono::seconds(2)), std::future_status::ready)
      << "the receive waited for the send";
  auto items = receive.get();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].seq, 7u);
  EXPECT_TRUE(relay_link_up(link.client));
  EXPECT_FALSE(sent.load());

  // Taking the first frame frees the only slot, which lets the waiting send finish. The join then
  // makes its result final before it is checked.
  EXPECT_EQ(relay_receive(link.viewer).size(), 1u);
  stuck.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(relay_receive(link.viewer).at(0).seq, 3u);
}

TEST(RelayLink, ReceiveForWaitsForTheFirstFrameOnly) {
  LinkedHolders link;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(relay_receive_for(link.viewer, std::chrono::milliseconds(100)).empty());
  // With nothing to read, the full time has to pass before the empty result comes back.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_TRUE(relay_receive_for(RelayLink{}, std::chrono::seconds(5)).empty())
      << "no link: no wait";

  std::jthread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(relay_send(link.client, 2, bytes_of("late")));
    EXPECT_TRUE(relay_send(link.client, 3, bytes_of("later")));
  });
  auto items = relay_receive_for(link.viewer, std::chrono::seconds(10));
  // Only the first frame is certain to be there, since the call may return before the second has
  // been sent.
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items[0].payload, bytes_of("late"));
  // Far below the ten seconds allowed, so the call returned because a frame arrived and not
  // because its time ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(RelayLink, StoringReplacesAndClosesThePreviousLink) {
  LinkedHolders first;
  auto second = ty::transport::make_in_process_pair(Role::Client, Role::Viewer);
  // Only the client end is stored. The other end stays alive in second, which keeps the new link
  // up for the last check.
  first.client.store(std::move(second.first));
  // The first viewer end learns that its peer is gone.
  EXPECT_TRUE(relay_receive(first.viewer).empty());
  EXPECT_FALSE(relay_link_up(first.viewer));
  EXPECT_TRUE(relay_link_up(first.client));
}

class RelayPayload : public ::testing::Test {
 protected:
  SessionKey key{std::array<std::uint8_t, 32>{7, 7, 7}};
  // Members are initialised in the order they are declared, so the cipher has to come after the
  // key it is built from.
  SessionCipher cipher{key.bytes(), kSession};
  // Both forms of the reader, which must agree.
  std::optional<Bytes> open(std::uint64_t frame_seq, const Bytes& payload) {
    auto by_key = open_relay_payload(key.bytes(), kSession, "viewer", frame_seq, payload);
    EXPECT_EQ(by_key, open_relay_payload(cipher, "viewer", frame_seq, payload));
    return by_key;
  }
  // The extra field and the trailing white space are deliberate: a reader must accept both.
  static Bytes json_payload(const WireEnvelope& envelope) {
    return bytes_of("{\"seq\":" + std::to_string(envelope.seq) + ",\"nonceHex\":\"" +
                    envelope.nonce_hex + "\",\"ciphertextHex\":\"" + envelope.ciphertext_hex +
                    "\",\"extra\":1} \n");
  }
};

TEST_F(RelayPayload, OpensRawSealedBytesAndJsonEnvelopesOfTheFramesNumber) {
  auto raw = seal_envelope(key.bytes(), kSession, "viewer", 5, bytes_of("raw")).value();
  EXPECT_EQ(open(5, raw), bytes_of("raw"));
  // Raw bytes carry no number of their own, so the frame's number is used for the check. Sealed
  // under 5, they cannot open under 6.
  EXPECT_FALSE(open(6, raw));

  auto envelope = seal_envelope_hex(key.bytes(), kSession, "viewer", 9, bytes_of("json")).value();
  EXPECT_EQ(open(9, json_payload(envelope)), bytes_of("json"));
  // An old envelope replayed under a new frame number is refused.
  EXPECT_FALSE(open(10, json_payload(envelope)));

  const Bytes readable = json_payload(envelope);
  // In order: a repeated key, a number given as text, a missing ciphertext, a stray character
  // after the object, and an empty payload. All are refused even though the frame number is right.
  const std::string unreadable[] = {
      "{\"seq\":9,\"seq\":9,\"nonceHex\":\"" + envelope.nonce_hex + "\",\"ciphertextHex\":\"" +
          envelope.ciphertext_hex + "\"}",
      "{\"seq\":\"9\",\"nonceHex\":\"" + envelope.nonce_hex + "\",\"ciphertextHex\":\"" +
          envelope.ciphertext_hex + "\"}",
      "{\"seq\":9,\"nonceHex\":\"" + envelope.nonce_hex + "\"}",
      std::string(readable.begin(), readable.end()) + "x",
      "",
  };
  for (const std::string& text : unreadable) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(open(9, bytes_of(text)));
  }
}

TEST_F(RelayPayload, SealedBytesThatHappenToStartWithABraceOpenDirectly) {
  Bytes sealed;
  // The first byte belongs to the random nonce and is a brace about once in 256 tries, so the loop
  // repeats until that happens. It shows that a leading brace alone must not send a payload down
  // the JSON path for good.
  do {
    sealed = seal_envelope(key.bytes(), kSession, "viewer", 3, bytes_of("brace")).value();
  } while (sealed.front() != '{');
  EXPECT_EQ(open(3, sealed), bytes_of("brace"));
}

}  // namespace
}  // namespace ty::session
