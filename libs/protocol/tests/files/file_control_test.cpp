/*
 * Checks the JSON control messages of file transfer frames, which start with RFT1 and the kind
 * letter C. The two helpers add and remove that five-byte prefix so that the cases can be written
 * as plain JSON. Encoding is compared with exact text, and decoding is tried on the same text, on
 * looser but valid forms, and on malformed ones. A directory listing can also be written on its
 * own, without the frame or the message around it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ty/protocol/files/file_control.hpp"

namespace {

using namespace ty::protocol::files;

// Checks the prefix and returns the JSON after it. It uses EXPECT with an early return because
// gtest's ASSERT macros work only in functions that return void; the empty text then fails the
// caller's comparison.
std::string encode_text(const FileControl& message) {
  auto frame = encode_control_frame(message);
  EXPECT_TRUE(frame);
  if (!frame) return {};
  EXPECT_EQ(std::string(frame->begin(), frame->begin() + 5), "RFT1C");
  return std::string(frame->begin() + 5, frame->end());
}

// Puts the prefix in front of the text, so a refusal comes from the JSON and not from the frame
// header.
std::expected<FileControl, Rft1Failure> decode_text(std::string_view json) {
  std::vector<std::uint8_t> frame = {'R', 'F', 'T', '1', 'C'};
  frame.insert(frame.end(), json.begin(), json.end());
  return decode_control_frame(frame);
}

TEST(FileControl, WritesEachMessageCompactWithTypeFirstAndReadsItBack) {
  // The listing type and control::DirListing are separate: the latter is the message that wraps
  // this value under its listing member.
  DirListing listing{"r1",         "/home/u",
                     std::nullopt, {{"a.txt", "/home/u/a.txt", false, 5, 1700000000000}},
                     false,        std::nullopt};
  struct Case {
    FileControl message;
    const char* json;
  };
  // An offer without dest_dir leaves the member out, while an empty one is written as "", and the
  // two stay distinct when read back. Inside a listing, absent values are written as null instead.
  // Message members use snake_case names and listing members camelCase. The last row carries 2^64
  // - 1, which a double could not hold exactly.
  const Case cases[] = {
      {control::Offer{"t", "a.txt", 5, std::nullopt},
       R"({"type":"offer","transfer_id":"t","name":"a.txt","size":5})"},
      {control::Offer{"t", "a.txt", 5, ""},
       R"({"type":"offer","transfer_id":"t","name":"a.txt","size":5,"dest_dir":""})"},
      {control::ListDir{"r", "/x"}, R"({"type":"listDir","request_id":"r","path":"/x"})"},
      {control::DirListing{listing},
       R"({"type":"dirListing","listing":{"requestId":"r1","path":"/home/u","parent":null,"entries":[)"
       R"({"name":"a.txt","path":"/home/u/a.txt","isDir":false,"size":5,"modifiedMs":1700000000000}],)"
       R"("truncated":false,"error":null}})"},
      {control::Pull{"t", "/x/a"}, R"({"type":"pull","transfer_id":"t","path":"/x/a"})"},
      {control::Accept{"t"}, R"({"type":"accept","transfer_id":"t"})"},
      {control::Reject{"t", "rejected"},
       R"({"type":"reject","transfer_id":"t","reason":"rejected"})"},
      {control::Cancel{"t"}, R"({"type":"cancel","transfer_id":"t"})"},
      {control::Complete{"t", "ab"}, R"({"type":"complete","transfer_id":"t","sha256_hex":"ab"})"},
      {control::Progress{"t", 18446744073709551615ull},
       R"({"type":"progress","transfer_id":"t","bytes_done":18446744073709551615})"},
  };
  // The same text serves as expected output and as input, so each row checks both directions.
  for (const Case& c : cases) {
    EXPECT_EQ(encode_text(c.message), c.json);
    auto read = decode_text(c.json);
    ASSERT_TRUE(read) << c.json << ": " << read.error().text();
    EXPECT_EQ(*read, c.message) << c.json;
  }
}

TEST(FileControl, EscapesOnlyWhatJsonRequires) {
  // Mixes characters that need an escape with 0x7f, é and the slash, which must pass through
  // unchanged. The bytes 0x01 and 0x7f stand in pieces of their own so that their hex escapes
  // cannot run on into the next characters.
  const std::string name = std::string("a\"b\\c\nd") + '\x01' + "\x7f" + "é/\t";
  EXPECT_EQ(encode_text(control::Accept{name}),
            "{\"type\":\"accept\",\"transfer_id\":\"a\\\"b\\\\c\\nd\\u0001\x7f"
            "é/\\t\"}");
  auto read = decode_text(encode_text(control::Accept{name}));
  ASSERT_TRUE(read);
  EXPECT_EQ(std::get<control::Accept>(*read).transfer_id, name);
  // A lone 0xff byte is not UTF-8. Encoding fails here instead of putting a replacement character
  // into the name.
  auto invalid = encode_control_frame(control::Accept{"\xff"});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind, Rft1Error::UnwritableControl);
}

TEST(FileControl, ReaderAcceptsOptionalFormsAndKeyOrder) {
  // The type need not come first when reading, and a missing reason reads as an empty text. An
  // explicit null reason is refused in the malformed cases below.
  auto reject = decode_text(R"({"transfer_id":"t","type":"reject"})");
  ASSERT_TRUE(reject);
  EXPECT_EQ(*reject, FileControl(control::Reject{"t", ""}));
  // Blanks around the object and unknown members are accepted, and a null dest_dir means the same
  // as an absent one.
  auto offer = decode_text(
      " {\"extra\":[1,{\"x\":null}],\"type\":\"offer\",\"transfer_id\":\"t\",\"name\":\"n\","
      "\"size\":1,\"dest_dir\":null}\r\n\t ");
  ASSERT_TRUE(offer);
  EXPECT_EQ(*offer, FileControl(control::Offer{"t", "n", 1, std::nullopt}));
  // Parent and error may be left out of a listing although the writer includes them, and unknown
  // members are skipped inside it too.
  auto listing = decode_text(
      R"({"type":"dirListing","listing":{"requestId":"","path":"","entries":[],"truncated":true,"x":1}})");
  ASSERT_TRUE(listing);
  EXPECT_EQ(std::get<control::DirListing>(*listing).listing,
            (DirListing{"", "", std::nullopt, {}, true, std::nullopt}));
}

TEST(FileControl, ReaderRefusesMalformedMessages) {
  // Sizes must be plain unsigned integers that fit 64 bits: -1, 1.0, the text "1" and
  // 18446744073709551616, which is 2^64, are refused. Other rows cover duplicate keys, anything
  // but blanks after the object, a raw byte that is not UTF-8, an escaped surrogate without its
  // partner, and a listing entry that lacks members.
  const char* cases[] = {
      R"({"type":"reject","transfer_id":"t","reason":null})",
      R"({"type":"Accept","transfer_id":"t"})",
      R"({"type":"shout","transfer_id":"t"})",
      R"({"transfer_id":"t"})",
      R"({"type":7,"transfer_id":"t"})",
      R"({"type":"accept","transfer_id":"t","transfer_id":"u"})",
      R"({"type":"accept","transfer_id":5})",
      R"({"type":"accept"})",
      R"({"type":"offer","transfer_id":"t","name":"n","size":-1})",
      R"({"type":"offer","transfer_id":"t","name":"n","size":1.0})",
      R"({"type":"offer","transfer_id":"t","name":"n","size":18446744073709551616})",
      R"({"type":"offer","transfer_id":"t","name":"n","size":"1"})",
      R"({"type":"offer","transfer_id":"t","name":"n"})",
      R"({"type":"progress","transfer_id":"t","bytes_done":1e3})",
      R"({"type":"accept","transfer_id":"t"}x)",
      R"({"type":"accept","transfer_id":"t"}{})",
      R"(["accept","t"])",
      R"("accept")",
      "",
      "{\"type\":\"accept\",\"transfer_id\":\"\xff\"}",
      R"({"type":"accept","transfer_id":"\ud800"})",
      R"({"type":"dirListing","listing":{"requestId":"","path":"","entries":[{"name":"a"}],"truncated":false}})",
      R"({"type":"dirListing","listing":{"requestId":"","path":"","entries":[],"truncated":"no"}})",
      R"({"type":"dirListing","listing":[]})",
  };
  for (const char* json : cases) {
    auto read = decode_text(json);
    ASSERT_FALSE(read) << json;
    EXPECT_EQ(read.error().kind, Rft1Error::UnreadableControl) << json;
    EXPECT_FALSE(read.error().text().empty());
  }
  // The prefix is right but the kind letter is D, so the frame is refused as not being a control
  // frame, with a text of its own.
  const std::vector<std::uint8_t> data_frame = {'R', 'F', 'T', '1', 'D'};
  auto wrong_kind = decode_control_frame(data_frame);
  ASSERT_FALSE(wrong_kind);
  EXPECT_EQ(wrong_kind.error().text(), "kontrol çerçevesi değil");
}

TEST(FileControl, ListingWritesAbsentParentAndErrorAsNull) {
  // Goes straight to the listing writer, so the result has neither the prefix nor the type member.
  // The shape stays fixed: parent and error are always present, as null or as text.
  DirListing listing{"", "", std::nullopt, {}, false, std::nullopt};
  EXPECT_EQ(
      write_dir_listing_json(listing).value(),
      R"({"requestId":"","path":"","parent":null,"entries":[],"truncated":false,"error":null})");
  listing.parent = "/";
  listing.error = "Bulunamadı.";
  EXPECT_EQ(
      write_dir_listing_json(listing).value(),
      R"({"requestId":"","path":"","parent":"/","entries":[],"truncated":false,"error":"Bulunamadı."})");
}

}  // namespace
