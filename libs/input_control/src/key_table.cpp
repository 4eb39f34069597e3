/*
 * Maps key code names such as "KeyA" or "Enter" to virtual keys. virtual_key_for_code tries
 * letters, digits and function keys by pattern, then hands names starting with "Numpad" to
 * numpad_vk, and searches the general table last. Matching is exact and case-sensitive, the tables
 * are constant, and an unknown name gives an empty result.
 */
#include "ty/input_control/key_table.hpp"

#include <utility>

namespace ty::input_control {
namespace {

using Entry = std::pair<std::string_view, VirtualKey>;

constexpr Entry kNumpadNamed[] = {
    {"NumpadMultiply", vk::kMultiply}, {"NumpadAdd", vk::kAdd},
    {"NumpadSubtract", vk::kSubtract}, {"NumpadDecimal", vk::kDecimal},
    {"NumpadDivide", vk::kDivide},     {"NumpadEnter", vk::kReturn},
};

// Left and right variants share one virtual key, so the side is lost: ShiftLeft and ShiftRight
// both give kShift, and MetaRight gives kLeftWin.
constexpr Entry kNamed[] = {
    {"Backspace", vk::kBack},
    {"Tab", vk::kTab},
    {"Enter", vk::kReturn},
    {"ShiftLeft", vk::kShift},
    {"ShiftRight", vk::kShift},
    {"ControlLeft", vk::kControl},
    {"ControlRight", vk::kControl},
    {"AltLeft", vk::kMenu},
    {"AltRight", vk::kMenu},
    {"Pause", vk::kPause},
    {"CapsLock", vk::kCapital},
    {"Escape", vk::kEscape},
    {"Space", vk::kSpace},
    {"PageUp", vk::kPrior},
    {"PageDown", vk::kNext},
    {"End", vk::kEnd},
    {"Home", vk::kHome},
    {"ArrowLeft", vk::kLeft},
    {"ArrowUp", vk::kUp},
    {"ArrowRight", vk::kRight},
    {"ArrowDown", vk::kDown},
    {"PrintScreen", vk::kSnapshot},
    {"Insert", vk::kInsert},
    {"Delete", vk::kDelete},
    {"MetaLeft", vk::kLeftWin},
    {"MetaRight", vk::kLeftWin},
    {"OSLeft", vk::kLeftWin},
    {"OSRight", vk::kLeftWin},
    {"ContextMenu", vk::kApps},
    {"NumLock", vk::kNumLock},
    {"ScrollLock", vk::kScroll},
    {"Semicolon", vk::kOem1},
    {"Equal", vk::kOemPlus},
    {"Comma", vk::kOemComma},
    {"Minus", vk::kOemMinus},
    {"Period", vk::kOemPeriod},
    {"Slash", vk::kOem2},
    {"Backquote", vk::kOem3},
    {"BracketLeft", vk::kOem4},
    {"Backslash", vk::kOem5},
    {"BracketRight", vk::kOem6},
    {"Quote", vk::kOem7},
};

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// "F" and a decimal number from 1 to 24, leading zeros allowed.
std::optional<VirtualKey> function_key(std::string_view code) {
  if (code.size() < 2 || code[0] != 'F') return std::nullopt;
  std::string_view digits = code.substr(1);
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
  }
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  // Capping at two digits keeps the number small, so a long input cannot overflow int. "F012" is
  // stripped to 12 and gives kF1 + 11, while "F00" is stripped to 0 and refused below.
  if (digits.size() > 2) return std::nullopt;
  int number = 0;
  for (char c : digits) number = number * 10 + (c - '0');
  if (number < 1 || number > 24) return std::nullopt;
  return static_cast<VirtualKey>(vk::kF1 + number - 1);
}

}  // namespace

std::optional<VirtualKey> numpad_vk(std::string_view code) {
  constexpr std::string_view prefix = "Numpad";
  if (!code.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = code.substr(prefix.size());
  if (rest.size() == 1 && is_digit(rest[0])) {
    return static_cast<VirtualKey>(vk::kNumpad0 + (rest[0] - '0'));
  }
  // Compares the full code, since the table names include the prefix; "Numpad12" matches nothing.
  for (const auto& [name, key] : kNumpadNamed) {
    if (name == code) return key;
  }
  return std::nullopt;
}

std::optional<VirtualKey> virtual_key_for_code(std::string_view code) {
  if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z') {
    // Virtual keys for A to Z and 0 to 9 have the same values as their ASCII characters, so the
    // last character is the result.
    return static_cast<VirtualKey>(code[3]);
  }
  if (code.size() == 6 && code.starts_with("Digit") && is_digit(code[5])) {
    return static_cast<VirtualKey>(code[5]);
  }
  if (auto key = function_key(code)) return key;
  // Returns numpad_vk's answer even when it is empty, so a "Numpad" name added to kNamed would
  // never be found.
  if (code.starts_with("Numpad")) return numpad_vk(code);
  for (const auto& [name, key] : kNamed) {
    if (name == code) return key;
  }
  return std::nullopt;
}

}  // namespace ty::input_control
