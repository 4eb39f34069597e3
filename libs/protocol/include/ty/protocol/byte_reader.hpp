#pragma once
// Bounds-checked reading of binary messages from a peer. Every read checks the
// remaining length first and returns nothing when the message is too short, so
// a truncated or lying message can never be read past its end.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace ty::protocol {

class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> message) : data_(message) {}

  // True (and consumed) when the next four bytes are exactly `four_chars`.
  [[nodiscard]] bool tag(std::string_view four_chars);

  [[nodiscard]] std::optional<std::uint8_t> u8();
  [[nodiscard]] std::optional<std::uint16_t> u16_be() { return be<std::uint16_t>(); }
  [[nodiscard]] std::optional<std::uint32_t> u32_be() { return be<std::uint32_t>(); }
  [[nodiscard]] std::optional<std::uint64_t> u64_be() { return be<std::uint64_t>(); }
  [[nodiscard]] std::optional<std::uint16_t> u16_le() { return le<std::uint16_t>(); }
  [[nodiscard]] std::optional<std::uint32_t> u32_le() { return le<std::uint32_t>(); }
  [[nodiscard]] std::optional<std::uint64_t> u64_le() { return le<std::uint64_t>(); }

  // The next `count` bytes, viewed in place (valid as long as the message is).
  [[nodiscard]] std::optional<std::span<const std::uint8_t>> bytes(std::size_t count);
  // Everything not read yet.
  [[nodiscard]] std::span<const std::uint8_t> rest();

  [[nodiscard]] bool skip(std::size_t count);
  [[nodiscard]] std::size_t remaining() const { return data_.size() - at_; }
  [[nodiscard]] std::size_t position() const { return at_; }
  [[nodiscard]] bool at_end() const { return at_ == data_.size(); }

 private:
  template <typename T>
  [[nodiscard]] std::optional<T> be() {
    if (remaining() < sizeof(T)) return std::nullopt;
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>(value << 8 | data_[at_ + i]);
    at_ += sizeof(T);
    return value;
  }
  template <typename T>
  [[nodiscard]] std::optional<T> le() {
    if (remaining() < sizeof(T)) return std::nullopt;
    T value = 0;
    for (std::size_t i = sizeof(T); i-- > 0;) value = static_cast<T>(value << 8 | data_[at_ + i]);
    at_ += sizeof(T);
    return value;
  }

  std::span<const std::uint8_t> data_;
  std::size_t at_ = 0;
};

}  // namespace ty::protocol
