/*
 * Translates input into X keysyms for two cases, a virtual key press and a typed character. Both
 * functions are plain range checks and lookups with no shared state and no display connection, so
 * they can be called in any order. A keysym names a symbol, not a physical key; X maps it to a
 * keycode separately.
 */
#include "x11_key_table.hpp"

#include <X11/keysym.h>

namespace ty::input_control::x11 {

KeySym keysym_for_virtual_key(VirtualKey key) {
  // Works because both sides number the letters in one unbroken run: 0x51 is 16 past 0x41, so it
  // gives XK_a + 16, which is XK_q. The result is the lowercase keysym, as Shift is a key of its
  // own below.
  if (key >= vk::kLetterA && key < vk::kLetterA + 26) return XK_a + (key - vk::kLetterA);
  if (key >= vk::kDigit0 && key < vk::kDigit0 + 10) return XK_0 + (key - vk::kDigit0);
  if (key >= vk::kNumpad0 && key < vk::kNumpad0 + 10) return XK_KP_0 + (key - vk::kNumpad0);
  if (key >= vk::kF1 && key < vk::kF1 + 24) return XK_F1 + (key - vk::kF1);
  switch (key) {
    case vk::kBack:
      return XK_BackSpace;
    case vk::kTab:
      return XK_Tab;
    case vk::kReturn:
      return XK_Return;
    case vk::kShift:
      return XK_Shift_L;
    case vk::kControl:
      return XK_Control_L;
    case vk::kMenu:
      return XK_Alt_L;
    case vk::kPause:
      return XK_Pause;
    case vk::kCapital:
      return XK_Caps_Lock;
    case vk::kEscape:
      return XK_Escape;
    case vk::kSpace:
      return XK_space;
    case vk::kPrior:
      return XK_Prior;
    case vk::kNext:
      return XK_Next;
    case vk::kEnd:
      return XK_End;
    case vk::kHome:
      return XK_Home;
    case vk::kLeft:
      return XK_Left;
    case vk::kUp:
      return XK_Up;
    case vk::kRight:
      return XK_Right;
    case vk::kDown:
      return XK_Down;
    case vk::kSnapshot:
      return XK_Print;
    case vk::kInsert:
      return XK_Insert;
    case vk::kDelete:
      return XK_Delete;
    case vk::kLeftWin:
      return XK_Super_L;
    case vk::kApps:
      return XK_Menu;
    case vk::kMultiply:
      return XK_KP_Multiply;
    case vk::kAdd:
      return XK_KP_Add;
    case vk::kSubtract:
      return XK_KP_Subtract;
    case vk::kDecimal:
      return XK_KP_Decimal;
    case vk::kDivide:
      return XK_KP_Divide;
    case vk::kNumLock:
      return XK_Num_Lock;
    case vk::kScroll:
      return XK_Scroll_Lock;
    case vk::kOem1:
      return XK_semicolon;
    case vk::kOemPlus:
      return XK_equal;
    case vk::kOemComma:
      return XK_comma;
    case vk::kOemMinus:
      return XK_minus;
    case vk::kOemPeriod:
      return XK_period;
    case vk::kOem2:
      return XK_slash;
    case vk::kOem3:
      return XK_grave;
    case vk::kOem4:
      return XK_bracketleft;
    case vk::kOem5:
      return XK_backslash;
    case vk::kOem6:
      return XK_bracketright;
    case vk::kOem7:
      return XK_apostrophe;
    default:
      // NoSymbol is 0, so a caller has to test for it before using the result.
      return NoSymbol;
  }
}

KeySym keysym_for_character(char32_t character) {
  // For example é (U+00E9) stays 0xE9, while € (U+20AC) becomes 0x010020AC. Control characters lie
  // outside both ranges, so a tab passed here does not come back as XK_Tab.
  if ((character >= 0x20 && character <= 0x7E) || (character >= 0xA0 && character <= 0xFF)) {
    return character;
  }
  return 0x01000000 + character;
}

}  // namespace ty::input_control::x11
