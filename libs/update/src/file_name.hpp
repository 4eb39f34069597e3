#pragma once
// Cleans a name taken from a URL or path into one safe file name, by the
// rule the program uses for received files: the last path component (both
// "/" and "\" separate, a drive letter is a prefix), control characters and
// <>:"/\|?* replaced by "_", dots at both ends removed, at most 180
// characters. None when nothing usable is left.
#include <optional>
#include <string>
#include <string_view>

namespace ty::update::detail {

[[nodiscard]] std::optional<std::string> clean_file_name(std::string_view name);

}  // namespace ty::update::detail
