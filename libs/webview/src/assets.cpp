/*
 * Finds embedded files by path, unpacks their Brotli data and checks it against the recorded size,
 * and derives a content type from a file name, with no state shared between these steps.
 */
#include "ty/webview/assets.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <brotli/decode.h>

namespace ty::webview {

// Exact, case-sensitive match; the first of two equal paths wins. The pointer refers into the
// table and lasts only as long as its entries.
const Asset* AssetTable::find(std::string_view path) const {
  auto it = std::ranges::find(entries_, path, &Asset::path);
  return it == entries_.end() ? nullptr : &*it;
}

std::expected<std::vector<std::uint8_t>, WebviewError> expand_asset(const Asset& asset) {
  // One byte of room past the recorded size tells a longer stream apart.
  std::vector<std::uint8_t> out(asset.size + 1);
  // Holds the capacity going in and the number of bytes produced coming out.
  std::size_t written = out.size();
  auto result = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &written,
                                        out.data());
  // With a recorded size of 10 the buffer has 11 bytes: a stream of 9 or 11 fails the count, and
  // one of 12 fails to fit.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || written != asset.size) {
    return std::unexpected(errors::asset_damaged(asset.path));
  }
  out.resize(written);
  return out;
}

std::string_view mime_type_for(std::string_view file_name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> types{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  auto dot = file_name.rfind('.');
  if (dot != std::string_view::npos) {
    auto ext = file_name.substr(dot);
    for (const auto& [known, type] : types) {
      // Only the name's side is lowered, so table entries must be lowercase: "A.PNG" gives
      // image/png.
      if (std::ranges::equal(ext, known, [](char a, char b) {
            return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
          })) {
        return type;
      }
    }
  }
  return "application/octet-stream";
}

}  // namespace ty::webview
