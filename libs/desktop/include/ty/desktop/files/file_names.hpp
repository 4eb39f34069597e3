#pragma once
// Names of transferred files. sanitize_file_name turns a name or path (from the
// peer, the user or the file system) into one safe file name:
//   "  report.pdf  "      -> "report.pdf"
//   "C:\\docs\\a.txt"     -> "a.txt"        (both slash kinds separate; drive,
//   "a<b>.txt"            -> "a_b_.txt"      UNC and device prefixes are no names)
//   "...x..."             -> "x"
//   "C:\\"                -> "C__"
//   ".", "..", ". . ."    -> none
// Control characters and < > : " / \ | ? * become "_"; Unicode format
// characters (bidirectional overrides, zero-width marks) are removed so that a
// name cannot disguise its extension; the result keeps at most 180 characters.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ty::desktop::files {

inline constexpr std::size_t kMaxNameChars = 180;

std::optional<std::string> sanitize_file_name(std::string_view name);

// `folder` joined with the cleaned name; none when the name cleans to none or
// the result would not lie inside the folder (a ".." anywhere included).
std::optional<std::filesystem::path> target_path(const std::filesystem::path& folder,
                                                 std::string_view name);

// The text of a path or name with every byte sequence that is not UTF-8
// replaced by U+FFFD.
std::string display_text(std::string_view bytes);
inline std::string path_text(const std::filesystem::path& path) {
  return display_text(path.native());
}

}  // namespace ty::desktop::files
