/*
 * Collects the addresses at which this end can be reached and converts them to and from the
 * message the peers exchange. gather_host_candidates opens a listener on a port the system picks
 * and pairs that port with the outgoing IPv4 address, so what is advertised holds just as long as
 * the caller keeps that socket open. prepare_local_offer adds the session id and the role word.
 * encode_candidate_bundle then writes a tag followed by JSON, and parse_candidate_bundle checks
 * the tag before it hands the rest to the JSON reader.
 */
#include "ty/transport/candidates.hpp"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "ty/core/strict_json.hpp"

namespace ty::transport {

namespace {

// Any address routed on the public internet: a UDP connect to it sends
// nothing, it only makes the system choose the outgoing interface.
constexpr const char* kPublicProbeAddress = "8.8.8.8";

// Connects a UDP socket and asks getsockname which source address the system chose for it, so no
// server has to answer. Without a route the connect fails and the result is nullopt, which makes
// gather_host_candidates fall back to loopback.
std::optional<std::string> outgoing_ipv4_address() {
  Socket probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!probe.valid()) return std::nullopt;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(80);
  ::inet_pton(AF_INET, kPublicProbeAddress, &target.sin_addr);
  if (::connect(probe.fd(), reinterpret_cast<const sockaddr*>(&target), sizeof target) < 0)
    return std::nullopt;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(probe.fd(), reinterpret_cast<sockaddr*>(&local), &length) < 0)
    return std::nullopt;
  if (local.sin_family != AF_INET) return std::nullopt;
  const auto first_byte = static_cast<std::uint8_t>(ntohl(local.sin_addr.s_addr) >> 24);
  if (first_byte == 127) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

// These two words must stay the same as those read_kind accepts, or the peer rejects the bundle.
std::string_view kind_json(CandidateKind kind) {
  return kind == CandidateKind::Host ? "host" : "serverReflexive";
}

core::json::Result<CandidateKind> read_kind(const core::json::Value& value) {
  // A unit variant may also be written as {"host": null}.
  const core::json::Value* named = &value;
  std::string name;
  if (value.kind() == core::json::Kind::Object) {
    // Just one member with a null value passes: {}, {"host": 1} and an object with two members are
    // all reported as a wrong type.
    if (value.members().size() != 1 || !value.members()[0].value.is_null())
      return std::unexpected(value.invalid_type("string or map"));
    name = value.members()[0].key;
  } else {
    auto text = named->as<std::string>();
    if (!text) return std::unexpected(text.error());
    name = *text;
  }
  if (name == "host") return CandidateKind::Host;
  if (name == "serverReflexive") return CandidateKind::ServerReflexive;
  return std::unexpected(core::json::Error{
      core::json::ErrorKind::UnknownVariant,
      "unknown variant `" + name + "`, expected `host` or `serverReflexive`", value.position()});
}

// Reads host, port and kind in that order and returns the first error. The host is taken as plain
// text here; whether it is an address shows when the rendezvous parses it.
core::json::Result<PeerCandidate> read_candidate(const core::json::Value& value) {
  auto record = value.record("struct PeerCandidate", {"host", "port", "kind"});
  if (!record) return std::unexpected(record.error());
  PeerCandidate candidate;
  auto host = record->required<std::string>("host");
  if (!host) return std::unexpected(host.error());
  auto port = record->required<std::uint16_t>("port");
  if (!port) return std::unexpected(port.error());
  auto kind_value = record->required_value("kind");
  if (!kind_value) return std::unexpected(kind_value.error());
  auto kind = read_kind(**kind_value);
  if (!kind) return std::unexpected(kind.error());
  return PeerCandidate{std::move(*host), *port, *kind};
}

// The address is expected in host byte order, as INADDR_ANY and INADDR_LOOPBACK are defined, and
// is converted below.
std::expected<Socket, IoError> open_listener(std::uint32_t address) {
  Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return std::unexpected(last_io_error());
  // sin_port stays 0, so bind picks a free port; local_port reads back which one it was.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(address);
  if (::bind(listener.fd(), reinterpret_cast<const sockaddr*>(&any), sizeof any) < 0 ||
      ::listen(listener.fd(), SOMAXCONN) < 0)
    return std::unexpected(last_io_error());
  // The rendezvous accepts in a loop until nothing is pending, which needs an accept that returns
  // at once.
  if (auto nonblocking = set_nonblocking(listener, true); !nonblocking)
    return std::unexpected(nonblocking.error());
  return listener;
}

// Meaningful after bind; before it the system reports port 0.
std::expected<std::uint16_t, IoError> local_port(const Socket& socket) {
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&bound), &length) < 0)
    return std::unexpected(last_io_error());
  return ntohs(bound.sin_port);
}

}  // namespace

// Role byte 1 is the client and every other value is the viewer, the same split as in connect_path
// and the rendezvous.
std::string_view direction_word(std::uint8_t role) {
  return role == 1 ? "client" : "viewer";
}

// Reachable from this machine alone, whereas gather_host_candidates listens on all interfaces.
std::expected<Socket, IoError> open_loopback_listener() {
  return open_listener(INADDR_LOOPBACK);
}

std::expected<HostCandidates, IoError> gather_host_candidates() {
  auto listener = open_listener(INADDR_ANY);
  if (!listener) return std::unexpected(listener.error());
  auto bound_port = local_port(*listener);
  if (!bound_port) return std::unexpected(bound_port.error());
  const std::uint16_t port = *bound_port;

  std::vector<std::string> addresses;
  if (auto address = outgoing_ipv4_address()) addresses.push_back(std::move(*address));
  // std::unique removes equal neighbours only, so the sort has to come first.
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());

  // The listener moves to the caller here, which is why its port was read beforehand.
  HostCandidates gathered{std::move(*listener), {}};
  for (auto& address : addresses)
    gathered.candidates.push_back({std::move(address), port, CandidateKind::Host});
  // The list is never returned empty: with no usable outgoing address, loopback still lets two
  // ends on the same machine meet.
  if (gathered.candidates.empty())
    gathered.candidates.push_back({"127.0.0.1", port, CandidateKind::Host});
  return gathered;
}

// The offer carries the listener together with the bundle that advertises its port. Closing the
// listener before the rendezvous makes the listed candidates unreachable.
std::expected<LocalOffer, IoError> prepare_local_offer(std::string_view session_id,
                                                       std::uint8_t role) {
  auto gathered = gather_host_candidates();
  if (!gathered) return std::unexpected(gathered.error());
  return LocalOffer{std::move(gathered->listener),
                    CandidateBundle{std::string(session_id), std::string(direction_word(role)),
                                    std::move(gathered->candidates)}};
}

// The kind decides which detail is read: reading for Unreadable, writing for Unwritable, none for
// NotBundle.
std::string describe(const BundleError& error) {
  switch (error.kind) {
    case BundleErrorKind::NotBundle:
      return "aday listesi değil";
    case BundleErrorKind::Unreadable:
      return core::json::describe(error.reading);
    case BundleErrorKind::Unwritable:
      return error.writing;
  }
  return "aday listesi değil";
}

std::expected<std::vector<std::uint8_t>, BundleError> encode_candidate_bundle(
    const CandidateBundle& bundle) {
  // dump throws on text that is not valid UTF-8, such as a session id with a lone 0xFF byte; the
  // handler turns that into Unwritable instead of letting it escape.
  try {
    // ordered_json keeps the keys in the order they are added; plain nlohmann::json would sort
    // them by name.
    nlohmann::ordered_json candidates = nlohmann::ordered_json::array();
    for (const auto& candidate : bundle.candidates) {
      nlohmann::ordered_json entry;
      entry["host"] = candidate.host;
      entry["port"] = candidate.port;
      entry["kind"] = kind_json(candidate.kind);
      candidates.push_back(std::move(entry));
    }
    nlohmann::ordered_json root;
    root["sessionId"] = bundle.session_id;
    root["role"] = bundle.role;
    root["candidates"] = std::move(candidates);
    const std::string text = root.dump();
    std::vector<std::uint8_t> message{'T', 'Y', 'C', '1'};
    message.insert(message.end(), text.begin(), text.end());
    return message;
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(BundleError{BundleErrorKind::Unwritable, {}, error.what()});
  }
}

std::expected<CandidateBundle, BundleError> parse_candidate_bundle(
    std::span<const std::uint8_t> message) {
  const auto unreadable = [](core::json::Error error) {
    return std::unexpected(BundleError{BundleErrorKind::Unreadable, std::move(error), {}});
  };
  // A message of exactly 4 bytes is a tag without JSON and counts as no bundle. The size test also
  // keeps memcmp inside the data.
  if (message.size() <= 4 || std::memcmp(message.data(), "TYC1", 4) != 0)
    return std::unexpected(BundleError{BundleErrorKind::NotBundle, {}, {}});
  const std::string_view text(reinterpret_cast<const char*>(message.data()) + 4,
                              message.size() - 4);
  auto root = core::json::parse(text);
  if (!root) return unreadable(std::move(root.error()));
  auto record = root->record("struct CandidateBundle", {"sessionId", "role", "candidates"});
  if (!record) return unreadable(std::move(record.error()));
  CandidateBundle bundle;
  auto session_id = record->required<std::string>("sessionId");
  if (!session_id) return unreadable(std::move(session_id.error()));
  auto role = record->required<std::string>("role");
  if (!role) return unreadable(std::move(role.error()));
  auto candidates = record->required_array("candidates");
  if (!candidates) return unreadable(std::move(candidates.error()));
  bundle.session_id = std::move(*session_id);
  bundle.role = std::move(*role);
  // One unreadable candidate fails the whole bundle, while an empty array is accepted and gives a
  // bundle without candidates.
  for (const auto& value : *candidates) {
    auto candidate = read_candidate(value);
    if (!candidate) return unreadable(std::move(candidate.error()));
    bundle.candidates.push_back(std::move(*candidate));
  }
  return bundle;
}

}  // namespace ty::transport
