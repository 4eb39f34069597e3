#include "ty/protocol/api/body_writer.hpp"

#include <charconv>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>

#include "ty/core/json_text.hpp"

namespace ty::protocol::api {

std::string permission_flags_text(const Permissions& flags) {
  std::string out;
  detail::append_permission_flags(out, flags);
  return out;
}

namespace detail {

namespace {

// True when no byte of `text` needs escaping or checking: no '"', '\\', control
// character or byte beyond ASCII. Blocks of 64 bytes are looked at as a whole
// (with SSE2 where there is), so that a long hex text costs about a copy.
bool is_plain_ascii(std::string_view text) {
  const char* data = text.data();
  std::size_t at = 0;
#if defined(__SSE2__) || defined(_M_X64)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  for (; at + 64 <= text.size(); at += 64) {
    __m128i bad = _mm_setzero_si128();
    for (std::size_t i = 0; i < 64; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + i));
      // Signed bytes: below 0x20 are the control characters and all bytes from 0x80.
      bad = _mm_or_si128(
          bad, _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                            _mm_cmplt_epi8(v, space)));
    }
    if (_mm_movemask_epi8(bad) != 0) return false;
  }
#else
  for (; at + 64 <= text.size(); at += 64) {
    unsigned char bad = 0;
    for (std::size_t i = 0; i < 64; ++i) {
      const auto c = static_cast<unsigned char>(data[at + i]);
      bad |= static_cast<unsigned char>((c == '"') | (c == '\\') | (c < 0x20) | (c >= 0x80));
    }
    if (bad != 0) return false;
  }
#endif
  for (; at < text.size(); ++at) {
    const auto c = static_cast<unsigned char>(data[at]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return false;
  }
  return true;
}

}  // namespace

void append_text(std::string& out, std::string_view text) {
  if (is_plain_ascii(text)) {
    out.push_back('"');
    out.append(text);
    out.push_back('"');
    return;
  }
  const std::size_t start = out.size();
  try {
    core::json::append_string(out, text);
  } catch (const nlohmann::json::type_error&) {
    // Not UTF-8: each bad sequence becomes U+FFFD.
    out.resize(start);
    out += nlohmann::json(std::string(text))
               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

void append_unsigned(std::string& out, std::uint64_t value) {
  char digits[20];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  (void)error;  // 20 digits hold every 64-bit value
  out.append(digits, end);
}

void append_unsigned(std::string& out, core::u128 value) {
  if (value.fits_u64()) {
    append_unsigned(out, value.low());
  } else {
    out += core::u128_to_string(value);
  }
}

void append_permission_flags(std::string& out, const Permissions& flags) {
  out.push_back('{');
  bool first = true;
  for (const PermissionField& flag : kPermissionFlagsWritten) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out.append(flag.name);
    out.append("\":");
    out.append(flags.*flag.member ? "true" : "false");
  }
  out.push_back('}');
}

}  // namespace detail

}  // namespace ty::protocol::api
