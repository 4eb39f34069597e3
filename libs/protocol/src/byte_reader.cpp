/*
 * Moves a position, `at_`, through bytes it does not own. A read that does not fit or match
 * returns failure and leaves the position alone, and the spans handed out point into the same
 * bytes, uncopied.
 */
#include "ty/protocol/byte_reader.hpp"

#include <algorithm>

namespace ty::protocol {

bool ByteReader::tag(std::string_view four_chars) {
  if (four_chars.size() != 4 || remaining() < 4) return false;
  if (!std::equal(four_chars.begin(), four_chars.end(), data_.begin() + at_,
                  [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; }))
    return false;
  at_ += 4;
  return true;
}

std::optional<std::uint8_t> ByteReader::u8() {
  if (remaining() < 1) return std::nullopt;
  return data_[at_++];
}

std::optional<std::span<const std::uint8_t>> ByteReader::bytes(std::size_t count) {
  // Comparing with what remains avoids `at_ + count`, which could wrap for a huge count.
  if (remaining() < count) return std::nullopt;
  auto out = data_.subspan(at_, count);
  at_ += count;
  return out;
}

std::span<const std::uint8_t> ByteReader::rest() {
  auto out = data_.subspan(at_);
  at_ = data_.size();
  return out;
}

bool ByteReader::skip(std::size_t count) {
  if (remaining() < count) return false;
  at_ += count;
  return true;
}

}  // namespace ty::protocol
