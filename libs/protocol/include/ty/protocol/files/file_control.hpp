#pragma once
// The control messages of the file-transfer engine and the folder-listing
// records they carry. A FileControl is one JSON object whose key "type" names
// the message:
//   {"type":"offer","transfer_id":"...","name":"a.txt","size":5,"dest_dir":"/x"}
//   {"type":"listDir","request_id":"...","path":"/home/u"}
//   {"type":"dirListing","listing":{...DirListing...}}
//   {"type":"pull","transfer_id":"...","path":"/home/u/a.txt"}
//   {"type":"accept","transfer_id":"..."}
//   {"type":"reject","transfer_id":"...","reason":"rejected"}
//   {"type":"cancel","transfer_id":"..."}
//   {"type":"complete","transfer_id":"...","sha256_hex":"<64 hex>"}
//   {"type":"progress","transfer_id":"...","bytes_done":400000}
//
// Reading is strict: exactly one object, unknown keys ignored, a key given twice
// refused, required keys present, texts as strings, sizes as JSON integers in
// the u64 range. Optional: "dest_dir" (absent or null), "reason" (absent means
// empty, null refused), a listing's "parent" and "error" (absent or null).
// Identifiers are not checked here; the engine does that.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ty/protocol/files/json_text_writer.hpp"
#include "ty/protocol/files/rft1_frame.hpp"

namespace ty::protocol::files {

struct DirEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::uint64_t modified_ms = 0;

  bool operator==(const DirEntry&) const = default;
};

struct DirListing {
  std::string request_id;
  std::string path;
  std::optional<std::string> parent;
  std::vector<DirEntry> entries;
  bool truncated = false;
  std::optional<std::string> error;

  bool operator==(const DirListing&) const = default;
};

namespace control {

struct Offer {
  std::string transfer_id;
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::string> dest_dir;
  bool operator==(const Offer&) const = default;
};
struct ListDir {
  std::string request_id;
  std::string path;
  bool operator==(const ListDir&) const = default;
};
struct DirListing {
  files::DirListing listing;
  bool operator==(const DirListing&) const = default;
};
struct Pull {
  std::string transfer_id;
  std::string path;
  bool operator==(const Pull&) const = default;
};
struct Accept {
  std::string transfer_id;
  bool operator==(const Accept&) const = default;
};
struct Reject {
  std::string transfer_id;
  std::string reason;
  bool operator==(const Reject&) const = default;
};
struct Cancel {
  std::string transfer_id;
  bool operator==(const Cancel&) const = default;
};
struct Complete {
  std::string transfer_id;
  std::string sha256_hex;
  bool operator==(const Complete&) const = default;
};
struct Progress {
  std::string transfer_id;
  std::uint64_t bytes_done = 0;
  bool operator==(const Progress&) const = default;
};

}  // namespace control

using FileControl = std::variant<control::Offer, control::ListDir, control::DirListing,
                                 control::Pull, control::Accept, control::Reject, control::Cancel,
                                 control::Complete, control::Progress>;

// The reason of a plain refusal by the user.
inline constexpr std::string_view kRejectedReason = "rejected";

// "RFT1" 'C' followed by the message as compact JSON.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, Rft1Failure> encode_control_frame(
    const FileControl& message);

// The message of a control frame; NotControlFrame or UnreadableControl (with
// the reader's description) otherwise.
[[nodiscard]] std::expected<FileControl, Rft1Failure> decode_control_frame(
    std::span<const std::uint8_t> message);

// The listing as JSON (the payload of the "remote-dir" event and the result of
// listing a local folder): keys requestId, path, parent, entries, truncated,
// error; parent and error written as null when absent.
[[nodiscard]] std::expected<std::string, Rft1Failure> write_dir_listing_json(
    const DirListing& listing);

// The same object written into a writer that is already open (used for a
// listing nested in a message).
void write_dir_listing(JsonTextWriter& writer, const DirListing& listing);

}  // namespace ty::protocol::files
