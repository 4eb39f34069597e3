#pragma once
// What the file-transfer engine needs of the session: a way to send one
// session message to the peer, and the session's id for the audit record.
// The stream threads give an adapter over the secure channel; tests give an
// in-process pair.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ty::desktop::files {

class FileChannel {
 public:
  virtual ~FileChannel() = default;
  // Seals and sends one message; false when it did not go out.
  virtual bool send_message(std::span<const std::uint8_t> message) = 0;
  // The same for a message the caller gives away (file chunks); a channel that
  // queues messages can keep the buffer instead of copying it.
  virtual bool send_owned_message(std::vector<std::uint8_t>&& message) {
    return send_message(message);
  }
  // The session the messages belong to.
  virtual std::string session_id() const = 0;
};

// Posts one session event to the server (action "file.transfer" and its
// detail text). Called with no lock of the engine held; its result is not
// looked at.
using SessionEventPoster = std::function<void(std::string_view session_id, std::string_view action,
                                              std::string_view detail)>;

}  // namespace ty::desktop::files
