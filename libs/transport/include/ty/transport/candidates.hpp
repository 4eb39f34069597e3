#pragma once
// The offer of a direct link: the addresses under which this end listens, and
// the "TYC1" session message that carries them to the peer.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "ty/core/strict_json.hpp"
#include "ty/transport/socket.hpp"

namespace ty::transport {

enum class CandidateKind : std::uint8_t { Host, ServerReflexive };

struct PeerCandidate {
  std::string host;  // IPv4 address in dotted decimal
  std::uint16_t port = 0;
  CandidateKind kind = CandidateKind::Host;
  bool operator==(const PeerCandidate&) const = default;
};

struct CandidateBundle {
  std::string session_id;
  std::string role;  // the sender's direction word, "client" or "viewer"
  std::vector<PeerCandidate> candidates;
  bool operator==(const CandidateBundle&) const = default;
};

struct LocalOffer {
  Socket listener;  // non-blocking, on all IPv4 interfaces
  CandidateBundle bundle;
};

struct HostCandidates {
  Socket listener;
  std::vector<PeerCandidate> candidates;  // never empty
};

// "client" for role byte 1, "viewer" for anything else.
std::string_view direction_word(std::uint8_t role);

// Listens on 0.0.0.0 on a port the system picks and names the address of the
// interface that outgoing traffic leaves by, or 127.0.0.1 when there is none.
[[nodiscard]] std::expected<HostCandidates, IoError> gather_host_candidates();
std::expected<LocalOffer, IoError> prepare_local_offer(std::string_view session_id,
                                                       std::uint8_t role);

// A non-blocking listener on 127.0.0.1 and a free port: the direct attempt's
// listener when no candidates could be gathered.
[[nodiscard]] std::expected<Socket, IoError> open_loopback_listener();

enum class BundleErrorKind : std::uint8_t {
  NotBundle,   // not a "TYC1" message
  Unreadable,  // the JSON after the tag does not read as a bundle
  Unwritable,  // the bundle's texts cannot be written as JSON
};

struct BundleError {
  BundleErrorKind kind = BundleErrorKind::NotBundle;
  core::json::Error reading;  // for Unreadable: what the JSON reader found
  std::string writing;        // for Unwritable: the JSON writer's words
};

// "aday listesi değil", the JSON reader's text or the writer's words.
std::string describe(const BundleError& error);

// "TYC1" followed by the bundle as compact JSON.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, BundleError> encode_candidate_bundle(
    const CandidateBundle& bundle);
[[nodiscard]] std::expected<CandidateBundle, BundleError> parse_candidate_bundle(
    std::span<const std::uint8_t> message);

}  // namespace ty::transport
