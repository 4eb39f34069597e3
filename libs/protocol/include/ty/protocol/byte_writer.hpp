#pragma once
// Appends fixed-width integers, tags and byte strings to a growing buffer.
// Every binary session message is written through this class, so that no
// encoder does offset arithmetic of its own.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace ty::protocol {

class ByteWriter {
 public:
  ByteWriter() = default;
  explicit ByteWriter(std::size_t reserve) { bytes_.reserve(reserve); }

  // A four-character message tag such as "TYF2".
  ByteWriter& tag(std::string_view four_chars);

  ByteWriter& u8(std::uint8_t value);
  ByteWriter& u16_be(std::uint16_t value) { return be(value, 2); }
  ByteWriter& u32_be(std::uint32_t value) { return be(value, 4); }
  ByteWriter& u64_be(std::uint64_t value) { return be(value, 8); }
  ByteWriter& u16_le(std::uint16_t value) { return le(value, 2); }
  ByteWriter& u32_le(std::uint32_t value) { return le(value, 4); }
  ByteWriter& u64_le(std::uint64_t value) { return le(value, 8); }

  ByteWriter& bytes(std::span<const std::uint8_t> data);
  ByteWriter& text(std::string_view data);

  [[nodiscard]] std::size_t size() const { return bytes_.size(); }
  [[nodiscard]] const std::vector<std::uint8_t>& view() const { return bytes_; }
  [[nodiscard]] std::vector<std::uint8_t> take() && { return std::move(bytes_); }

 private:
  ByteWriter& be(std::uint64_t value, int width);
  ByteWriter& le(std::uint64_t value, int width);

  std::vector<std::uint8_t> bytes_;
};

}  // namespace ty::protocol
