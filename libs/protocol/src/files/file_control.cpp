/*
 * Converts file transfer control messages to and from frames made of the RFT1 tag, the byte 'C'
 * and one JSON object. When encoding, a visitor writes the members of the active variant
 * alternative into an object that encode_control_frame opens and closes. When decoding, the frame
 * kind is checked first, then the text is parsed, and the "type" member selects which fields are
 * read. Read errors travel up as json::Error and become an Rft1Failure only in
 * decode_control_frame. The directory listing writer is also usable alone, without a frame.
 */
#include "ty/protocol/files/file_control.hpp"

#include <string_view>
#include <type_traits>
#include <utility>

#include "ty/core/strict_json.hpp"

namespace ty::protocol::files {
namespace {

namespace json = ty::core::json;

template <class T>
using Read = json::Result<T>;

// Turns a parser or field error into the failure kind whose detail text Rft1Failure::text()
// returns as it stands.
Rft1Failure unreadable(const json::Error& error) {
  return Rft1Failure{Rft1Error::UnreadableControl, json::describe(error)};
}

// Keeps the key in the output even without a value, writing null for it; the optional dest_dir of
// an offer is instead left out altogether.
void write_optional(JsonTextWriter& w, std::string_view key,
                    const std::optional<std::string>& value) {
  w.key(key);
  if (value)
    w.string(*value);
  else
    w.null();
}

// Visitor for std::visit over FileControl. Each overload writes only members, starting with
// "type", and relies on the caller to have opened the object and to close it afterwards. It holds
// a reference, so the writer must outlive it.
struct MessageWriter {
  JsonTextWriter& w;

  void type(std::string_view name) {
    w.key("type");
    w.string(name);
  }
  void text(std::string_view key, std::string_view value) {
    w.key(key);
    w.string(value);
  }

  void operator()(const control::Offer& m) {
    type("offer");
    text("transfer_id", m.transfer_id);
    text("name", m.name);
    w.key("size");
    w.number(m.size);
    // Without a destination the key is absent, not null.
    if (m.dest_dir) text("dest_dir", *m.dest_dir);
  }
  void operator()(const control::ListDir& m) {
    type("listDir");
    text("request_id", m.request_id);
    text("path", m.path);
  }
  void operator()(const control::DirListing& m) {
    type("dirListing");
    w.key("listing");
    // The listing is a nested object of its own, so its keys stay apart from "type". Those inner
    // keys are camelCase, such as requestId, while the other messages use snake_case, such as
    // request_id; the reader expects the same split.
    write_dir_listing(w, m.listing);
  }
  void operator()(const control::Pull& m) {
    type("pull");
    text("transfer_id", m.transfer_id);
    text("path", m.path);
  }
  void operator()(const control::Accept& m) {
    type("accept");
    text("transfer_id", m.transfer_id);
  }
  void operator()(const control::Reject& m) {
    type("reject");
    text("transfer_id", m.transfer_id);
    text("reason", m.reason);
  }
  void operator()(const control::Cancel& m) {
    type("cancel");
    text("transfer_id", m.transfer_id);
  }
  void operator()(const control::Complete& m) {
    type("complete");
    text("transfer_id", m.transfer_id);
    text("sha256_hex", m.sha256_hex);
  }
  void operator()(const control::Progress& m) {
    type("progress");
    text("transfer_id", m.transfer_id);
    w.key("bytes_done");
    w.number(m.bytes_done);
  }
};

// Reads the fields one after another and returns the first error, so an entry is produced only
// when all five are present with the right type. The key spelling must match what
// write_dir_listing emits.
Read<DirEntry> read_entry(const json::Value& value) {
  auto object = value.object("struct DirEntry");
  if (!object) return std::unexpected(object.error());
  DirEntry entry;
  auto name = object->required<std::string>("name");
  if (!name) return std::unexpected(name.error());
  auto path = object->required<std::string>("path");
  if (!path) return std::unexpected(path.error());
  auto is_dir = object->required<bool>("isDir");
  if (!is_dir) return std::unexpected(is_dir.error());
  auto size = object->required<std::uint64_t>("size");
  if (!size) return std::unexpected(size.error());
  auto modified = object->required<std::uint64_t>("modifiedMs");
  if (!modified) return std::unexpected(modified.error());
  return DirEntry{std::move(*name), std::move(*path), *is_dir, *size, *modified};
}

// Expects the inner listing object, not the whole message. Each value is held in a local result
// until its check has passed, and one bad entry fails the whole listing instead of being skipped.
Read<DirListing> read_listing(const json::ObjectReader& object) {
  DirListing listing;
  auto request_id = object.required<std::string>("requestId");
  if (!request_id) return std::unexpected(request_id.error());
  auto path = object.required<std::string>("path");
  if (!path) return std::unexpected(path.error());
  auto parent = object.nullable<std::string>("parent");
  if (!parent) return std::unexpected(parent.error());
  auto entries = object.required_array("entries");
  if (!entries) return std::unexpected(entries.error());
  // Reserving the known element count avoids regrowing the vector while entries are appended.
  listing.entries.reserve(entries->size());
  for (const json::Value& item : *entries) {
    auto entry = read_entry(item);
    if (!entry) return std::unexpected(entry.error());
    listing.entries.push_back(std::move(*entry));
  }
  auto truncated = object.required<bool>("truncated");
  if (!truncated) return std::unexpected(truncated.error());
  auto error = object.nullable<std::string>("error");
  if (!error) return std::unexpected(error.error());
  listing.request_id = std::move(*request_id);
  listing.path = std::move(*path);
  listing.parent = std::move(*parent);
  listing.truncated = *truncated;
  listing.error = std::move(*error);
  return listing;
}

// Reads the fields named in `keys` as strings into `out...`.
template <class... Out>
Read<bool> read_texts(const json::ObjectReader& object,
                      std::initializer_list<std::string_view> keys, Out&... out) {
  // Keys and outputs are paired by position, so {"transfer_id", "name"} fills the first output
  // from transfer_id and the second from name. Callers must pass as many outputs as keys, since
  // the index is not checked against the array. Outputs filled before an error keep their new
  // values, which does no harm here because the callers drop the message on failure.
  std::string* targets[] = {&out...};
  std::size_t i = 0;
  for (std::string_view key : keys) {
    auto text = object.required<std::string>(key);
    if (!text) return std::unexpected(text.error());
    *targets[i++] = std::move(*text);
  }
  return true;
}

// Picks the message type from "type" and then reads just that type's fields. A new message type
// needs a branch here, an overload in MessageWriter and an entry in the list of names at the end.
Read<FileControl> read_message(const json::ObjectReader& object) {
  const json::Value* type_value = object.find("type");
  // A missing "type" is reported separately from one that is not a string or names an unknown
  // message.
  if (type_value == nullptr) return std::unexpected(object.missing_field("type"));
  auto type = type_value->as<std::string>();
  if (!type) return std::unexpected(type.error());

  if (*type == "offer") {
    control::Offer m;
    if (auto ok = read_texts(object, {"transfer_id", "name"}, m.transfer_id, m.name); !ok)
      return std::unexpected(ok.error());
    auto size = object.required<std::uint64_t>("size");
    if (!size) return std::unexpected(size.error());
    // Read as nullable because an offer may come without a destination directory.
    auto dest = object.nullable<std::string>("dest_dir");
    if (!dest) return std::unexpected(dest.error());
    m.size = *size;
    m.dest_dir = std::move(*dest);
    return m;
  }
  if (*type == "listDir") {
    control::ListDir m;
    if (auto ok = read_texts(object, {"request_id", "path"}, m.request_id, m.path); !ok)
      return std::unexpected(ok.error());
    return m;
  }
  if (*type == "dirListing") {
    auto listing_object = object.required_object("listing", "struct DirListing");
    if (!listing_object) return std::unexpected(listing_object.error());
    auto listing = read_listing(*listing_object);
    if (!listing) return std::unexpected(listing.error());
    return control::DirListing{std::move(*listing)};
  }
  if (*type == "pull") {
    control::Pull m;
    if (auto ok = read_texts(object, {"transfer_id", "path"}, m.transfer_id, m.path); !ok)
      return std::unexpected(ok.error());
    return m;
  }
  if (*type == "accept") {
    control::Accept m;
    if (auto ok = read_texts(object, {"transfer_id"}, m.transfer_id); !ok)
      return std::unexpected(ok.error());
    return m;
  }
  if (*type == "reject") {
    control::Reject m;
    if (auto ok = read_texts(object, {"transfer_id"}, m.transfer_id); !ok)
      return std::unexpected(ok.error());
    // The reason may be left out, in which case it becomes an empty string; a reason that is
    // present but cannot be read as a string still fails the message.
    auto reason = object.optional<std::string>("reason");
    if (!reason) return std::unexpected(reason.error());
    m.reason = reason->value_or(std::string{});
    return m;
  }
  if (*type == "cancel") {
    control::Cancel m;
    if (auto ok = read_texts(object, {"transfer_id"}, m.transfer_id); !ok)
      return std::unexpected(ok.error());
    return m;
  }
  if (*type == "complete") {
    control::Complete m;
    if (auto ok = read_texts(object, {"transfer_id", "sha256_hex"}, m.transfer_id, m.sha256_hex);
        !ok)
      return std::unexpected(ok.error());
    return m;
  }
  if (*type == "progress") {
    control::Progress m;
    if (auto ok = read_texts(object, {"transfer_id"}, m.transfer_id); !ok)
      return std::unexpected(ok.error());
    auto done = object.required<std::uint64_t>("bytes_done");
    if (!done) return std::unexpected(done.error());
    m.bytes_done = *done;
    return m;
  }
  // Built from type_value, so the error refers to the "type" member and not to the whole object.
  return std::unexpected(type_value->invalid_value(
      "one of `offer`, `listDir`, `dirListing`, `pull`, `accept`, `reject`, `cancel`, `complete`, "
      "`progress`"));
}

}  // namespace

// Writes one complete object through the caller's writer, which lets it serve both as a message
// member and as a whole document. It reports nothing itself: the caller has to check valid() once
// writing is done.
void write_dir_listing(JsonTextWriter& w, const DirListing& listing) {
  w.begin_object();
  w.key("requestId");
  w.string(listing.request_id);
  w.key("path");
  w.string(listing.path);
  write_optional(w, "parent", listing.parent);
  w.key("entries");
  w.begin_array();
  for (const DirEntry& entry : listing.entries) {
    w.begin_object();
    w.key("name");
    w.string(entry.name);
    w.key("path");
    w.string(entry.path);
    w.key("isDir");
    w.boolean(entry.is_dir);
    w.key("size");
    w.number(entry.size);
    w.key("modifiedMs");
    w.number(entry.modified_ms);
    w.end_object();
  }
  w.end_array();
  w.key("truncated");
  w.boolean(listing.truncated);
  write_optional(w, "error", listing.error);
  w.end_object();
}

std::expected<std::string, Rft1Failure> write_dir_listing_json(const DirListing& listing) {
  // The size argument grows with the listing: 10 entries give 256 + 10 * 128 = 1536.
  JsonTextWriter writer(256 + listing.entries.size() * 128);
  write_dir_listing(writer, listing);
  // One check at the end is enough, because the writer remembers any invalid string and carries on
  // writing.
  if (!writer.valid())
    return std::unexpected(Rft1Failure{Rft1Error::UnwritableControl, "text is not valid UTF-8"});
  return std::move(writer).take();
}

std::expected<std::vector<std::uint8_t>, Rft1Failure> encode_control_frame(
    const FileControl& message) {
  JsonTextWriter writer(128);
  writer.begin_object();
  // The braces are written around this call since the visitor emits members only.
  std::visit(MessageWriter{writer}, message);
  writer.end_object();
  if (!writer.valid())
    return std::unexpected(Rft1Failure{Rft1Error::UnwritableControl, "text is not valid UTF-8"});
  const std::string& text = writer.text();
  std::vector<std::uint8_t> frame;
  // Five bytes precede the text: the four-byte tag and the kind byte, which therefore sits at
  // index 4 where rft1_frame_kind looks for it.
  frame.reserve(5 + text.size());
  frame.insert(frame.end(), kRft1Tag.begin(), kRft1Tag.end());
  frame.push_back('C');
  frame.insert(frame.end(), text.begin(), text.end());
  return frame;
}

std::expected<FileControl, Rft1Failure> decode_control_frame(
    std::span<const std::uint8_t> message) {
  // This test must come before the text is cut out below: it guarantees at least five bytes, so
  // size() - 5 cannot wrap around. A frame of exactly five bytes yields an empty text, left for
  // the parser to judge.
  if (rft1_frame_kind(message) != Rft1Kind::Control)
    return std::unexpected(Rft1Failure{Rft1Error::NotControlFrame, {}});
  const std::string_view text(reinterpret_cast<const char*>(message.data()) + 5,
                              message.size() - 5);
  auto root = json::parse(text);
  if (!root) return std::unexpected(unreadable(root.error()));
  // The root has to be an object; the string is the description of the expected type handed to the
  // reader for its error.
  auto object = root->object("internally tagged enum FileControl");
  if (!object) return std::unexpected(unreadable(object.error()));
  auto read = read_message(*object);
  if (!read) return std::unexpected(unreadable(read.error()));
  return std::move(*read);
}

}  // namespace ty::protocol::files
