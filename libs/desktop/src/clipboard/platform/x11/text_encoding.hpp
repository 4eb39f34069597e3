#pragma once
// Conversions between the encodings a clipboard text takes on X11:
// UTF8_STRING (UTF-8, possibly ill-formed when another program wrote it) and
// STRING (ISO 8859-1).
#include <string>
#include <string_view>

namespace ty::desktop::x11 {

// `bytes` with each ill-formed UTF-8 sequence replaced by U+FFFD.
std::string repair_utf8(std::string_view bytes);

std::string latin1_to_utf8(std::string_view bytes);

// Characters above U+00FF become '?'.
std::string utf8_to_latin1(std::string_view text);

}  // namespace ty::desktop::x11
