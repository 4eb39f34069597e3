#pragma once
// The record that carries one frame on a TCP socket: a big-endian 32-bit
// length followed by that many bytes. Used by the TCP relay link, the direct
// link and the direct link's hello.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "ty/protocol/carrier.hpp"
#include "ty/transport/socket.hpp"
#include "ty/transport/transport.hpp"

namespace ty::transport {

// Reads one record: 1 to protocol::kMaxCarrierRecord bytes. A length of 0 or above the
// limit is Protocol (TooBig) and nothing more is read; a failed read, a
// time-out or the end of the stream is Io.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, PathError> read_frame(const Socket& socket);

// Writes one record with one write of one buffer. Protocol (TooBig) and
// nothing written for a frame over the limit; Io when the write fails.
[[nodiscard]] std::expected<void, PathError> write_frame(const Socket& socket,
                                                         std::span<const std::uint8_t> frame);

}  // namespace ty::transport
