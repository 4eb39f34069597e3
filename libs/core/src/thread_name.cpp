#include "ty/core/thread_name.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdint>

namespace ty::core {
namespace {

// Linux thread names hold 15 bytes and a terminating zero.
constexpr std::size_t kMaxNameBytes = 15;

}  // namespace

std::expected<void, std::error_code> set_current_thread_name(std::string_view name) {
  std::size_t length = std::min(name.size(), kMaxNameBytes);
  // Step back to the start of a UTF-8 character when the cut falls inside one.
  if (length < name.size())
    while (length > 0 && (static_cast<std::uint8_t>(name[length]) & 0xC0) == 0x80) --length;
  const std::string cut(name.substr(0, length));
  const int result = pthread_setname_np(pthread_self(), cut.c_str());
  if (result != 0) return std::unexpected(std::error_code(result, std::generic_category()));
  return {};
}

std::string current_thread_name() {
  char buffer[kMaxNameBytes + 1] = {};
  if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) return {};
  return buffer;
}

}  // namespace ty::core
