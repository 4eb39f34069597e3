#pragma once
// Virtual keys and characters as X keysyms.
#include <X11/X.h>

#include "ty/input_control/key_table.hpp"

namespace ty::input_control::x11 {

// The keysym of the key a virtual key presses; NoSymbol for none.
KeySym keysym_for_virtual_key(VirtualKey key);

// The keysym that types a character: Latin-1 characters have their own
// keysyms, every other character its Unicode keysym (0x01000000 + code).
KeySym keysym_for_character(char32_t character);

}  // namespace ty::input_control::x11
