#pragma once
// The shared holder of a session's link (direct, TCP relay or WebSocket
// relay). The application state owns one; the session's channel state and
// every stream thread's channel link hold copies of the same handle, so a link
// stored, replaced or dropped through any of them is seen by all. An empty
// holder means that messages travel as HTTP envelopes. A link that fails is
// dropped here and never replaced; dropping it closes it (once a send still
// under way on it has returned).
//
// The holder's lock guards only which link is held: sends and receives run
// outside it, so a send that waits on a slow link (up to its write time-out)
// never holds up a receive, nor a look at whether a link is up. Sends are
// written one at a time.
//
// What a link took in its last seconds may die with it (queued in the relay
// or in socket buffers) although the send reported success. So the holder
// keeps, for kRelayResendWindow, the messages sent on its link that the
// sender asked to keep; when that link fails they wait in the holder until
// a sender or receiver of the session takes them to post as envelopes. The
// receiver's replay window drops those that did arrive. Closing or replacing
// the link on purpose forgets them.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ty/session/e2e_crypto.hpp"
#include "ty/transport/transport.hpp"

namespace ty::session {

class SessionCipher;

// One data frame taken from the link.
struct RelayItem {
  std::uint64_t seq = 0;
  Bytes payload;
};

class RelayLink {
 public:
  RelayLink();
  // Copies share the one holder.
  RelayLink(const RelayLink&) = default;
  RelayLink& operator=(const RelayLink&) = default;

  // Stores `transport`, dropping (and so closing) any link held before.
  void store(std::unique_ptr<ty::transport::Transport> transport) const;

 private:
  friend bool relay_link_up(const RelayLink& holder);
  friend bool relay_send(const RelayLink& holder, std::uint64_t seq,
                         std::span<const std::uint8_t> bytes, bool keep);
  friend std::vector<RelayItem> take_lost_sends(const RelayLink& holder);
  friend std::vector<RelayItem> relay_receive(const RelayLink& holder);
  friend std::vector<RelayItem> relay_receive_for(const RelayLink& holder,
                                                  std::chrono::milliseconds wait);
  friend void close_relay_link(const RelayLink& holder);

  using Held = std::shared_ptr<ty::transport::Transport>;
  struct Kept {
    RelayItem item;
    std::chrono::steady_clock::time_point sent;
  };
  struct Slot {
    std::mutex mutex;  // guards the members below but `send_mutex`
    Held transport;
    std::deque<Kept> kept;  // recent sends on `transport`, oldest first
    std::size_t kept_bytes = 0;
    std::vector<RelayItem> lost;  // kept sends of a link that failed
    std::mutex send_mutex;        // one send at a time
  };
  // Replaces the held link; what was kept for the old one is forgotten.
  Held exchange(Held next) const;
  // Keeps a message that `link` took, while it is still the held link.
  void keep(const Held& link, std::uint64_t seq, std::span<const std::uint8_t> bytes) const;
  Held current() const;
  // Drops `failed` unless another link took its place meanwhile.
  void drop(const Held& failed) const;
  std::shared_ptr<Slot> slot_;
};

inline constexpr std::size_t kRelayReceiveBatch = 64;
inline constexpr std::chrono::seconds kRelayResendWindow{5};
// The most bytes kept for sending again; the oldest go first.
inline constexpr std::size_t kRelayResendBytes = 16 * 1024 * 1024;

[[nodiscard]] bool relay_link_up(const RelayLink& holder);
// Hands one sealed message to the held link. False when no link is held, when
// the message does not fit a frame (the link is kept), or when the link broke
// (it is dropped and the holder stays empty). With `keep`, a message the link
// took is kept for sending again should the link fail within the window.
[[nodiscard]] bool relay_send(const RelayLink& holder, std::uint64_t seq,
                              std::span<const std::uint8_t> bytes, bool keep = false);
// The kept messages of links that failed, oldest first; each is handed out once.
std::vector<RelayItem> take_lost_sends(const RelayLink& holder);
// At most 64 frames in arrival order; a link that reports its end is dropped,
// and the frames taken before that are still returned.
std::vector<RelayItem> relay_receive(const RelayLink& holder);
// The same, but waits at most `wait` for the first frame (none without a link).
std::vector<RelayItem> relay_receive_for(const RelayLink& holder, std::chrono::milliseconds wait);
void close_relay_link(const RelayLink& holder);

// Turns a relay payload back into plaintext: the raw sealed bytes, or a JSON
// envelope {"seq","nonceHex","ciphertextHex"} (or the array of the three).
// A JSON envelope is opened only when its own seq equals the frame's `seq`, so
// that a relay cannot replay an old message under a new frame number.
[[nodiscard]] std::optional<Bytes> open_relay_payload(std::span<const std::uint8_t> key,
                                                      std::string_view session_id,
                                                      std::string_view direction, std::uint64_t seq,
                                                      std::span<const std::uint8_t> payload);
// The same with a link's prepared key.
[[nodiscard]] std::optional<Bytes> open_relay_payload(const SessionCipher& cipher,
                                                      std::string_view direction, std::uint64_t seq,
                                                      std::span<const std::uint8_t> payload);

}  // namespace ty::session
