#pragma once
// The table of front-end files compiled into the program. Each file is stored
// brotli-compressed and expanded when the web view asks for it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ty/webview/errors.hpp"

namespace ty::webview {

struct Asset {
  std::string_view path;       // absolute key, for example "/index.html"
  std::string_view mime_type;  // Content-Type of the answer
  std::span<const std::uint8_t> compressed;
  std::size_t size = 0;  // expanded size in bytes
};

class AssetTable {
 public:
  AssetTable() = default;
  // The entries must outlive the table (the generated tables are static).
  explicit AssetTable(std::span<const Asset> entries) : entries_(entries) {}

  // The entry whose key equals `path` byte for byte, or nullptr.
  const Asset* find(std::string_view path) const;
  std::span<const Asset> entries() const { return entries_; }

 private:
  std::span<const Asset> entries_;
};

// Expands one entry; fails when the stored bytes are damaged or do not expand
// to exactly the recorded size.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, WebviewError> expand_asset(
    const Asset& asset);

// The Content-Type for a file name, chosen by its extension.
std::string_view mime_type_for(std::string_view file_name);

}  // namespace ty::webview
