#pragma once
// Key codes (the names the viewer sends, such as "KeyA" or "PageDown") and the
// virtual keys they press. Virtual keys are the platform-neutral key numbers
// of this program (the values of the Windows virtual-key set); each platform's
// injector turns them into its own keys.
#include <cstdint>
#include <optional>
#include <string_view>

namespace ty::input_control {

using VirtualKey = std::uint8_t;

namespace vk {
inline constexpr VirtualKey kBack = 0x08;
inline constexpr VirtualKey kTab = 0x09;
inline constexpr VirtualKey kReturn = 0x0D;
inline constexpr VirtualKey kShift = 0x10;
inline constexpr VirtualKey kControl = 0x11;
inline constexpr VirtualKey kMenu = 0x12;
inline constexpr VirtualKey kPause = 0x13;
inline constexpr VirtualKey kCapital = 0x14;
inline constexpr VirtualKey kEscape = 0x1B;
inline constexpr VirtualKey kSpace = 0x20;
inline constexpr VirtualKey kPrior = 0x21;
inline constexpr VirtualKey kNext = 0x22;
inline constexpr VirtualKey kEnd = 0x23;
inline constexpr VirtualKey kHome = 0x24;
inline constexpr VirtualKey kLeft = 0x25;
inline constexpr VirtualKey kUp = 0x26;
inline constexpr VirtualKey kRight = 0x27;
inline constexpr VirtualKey kDown = 0x28;
inline constexpr VirtualKey kSnapshot = 0x2C;
inline constexpr VirtualKey kInsert = 0x2D;
inline constexpr VirtualKey kDelete = 0x2E;
inline constexpr VirtualKey kDigit0 = 0x30;   // to 0x39
inline constexpr VirtualKey kLetterA = 0x41;  // to 0x5A
inline constexpr VirtualKey kLeftWin = 0x5B;
inline constexpr VirtualKey kApps = 0x5D;
inline constexpr VirtualKey kNumpad0 = 0x60;  // to 0x69
inline constexpr VirtualKey kMultiply = 0x6A;
inline constexpr VirtualKey kAdd = 0x6B;
inline constexpr VirtualKey kSubtract = 0x6D;
inline constexpr VirtualKey kDecimal = 0x6E;
inline constexpr VirtualKey kDivide = 0x6F;
inline constexpr VirtualKey kF1 = 0x70;  // to kF24 = 0x87
inline constexpr VirtualKey kNumLock = 0x90;
inline constexpr VirtualKey kScroll = 0x91;
inline constexpr VirtualKey kOem1 = 0xBA;       // ;
inline constexpr VirtualKey kOemPlus = 0xBB;    // =
inline constexpr VirtualKey kOemComma = 0xBC;   // ,
inline constexpr VirtualKey kOemMinus = 0xBD;   // -
inline constexpr VirtualKey kOemPeriod = 0xBE;  // .
inline constexpr VirtualKey kOem2 = 0xBF;       // /
inline constexpr VirtualKey kOem3 = 0xC0;       // `
inline constexpr VirtualKey kOem4 = 0xDB;       // [
inline constexpr VirtualKey kOem5 = 0xDC;       // backslash
inline constexpr VirtualKey kOem6 = 0xDD;       // ]
inline constexpr VirtualKey kOem7 = 0xDE;       // '
}  // namespace vk

// The virtual key of a code; exact match, letter case included. Left and
// right modifier codes press the same key.
[[nodiscard]] std::optional<VirtualKey> virtual_key_for_code(std::string_view code);

// The keypad part of the table: codes that begin with "Numpad".
[[nodiscard]] std::optional<VirtualKey> numpad_vk(std::string_view code);

}  // namespace ty::input_control
