#pragma once
// Why an input event was not injected.
#include <cstdint>
#include <string_view>

namespace ty::input_control {

enum class InputError : std::uint8_t {
  ApplyFailed,       // the system injected nothing, or a key code has no key
  ScreenSize,        // a screen or desktop dimension is below 1
  MacAccessibility,  // raised only by an injector for macOS
  Unsupported,       // no injector on this system or display
  PermissionOff,     // the session's mouse or keyboard switch is off
};

// "girdi olayı uygulanamadı", "ekran boyutu alınamadı", ...
std::string_view input_error_text(InputError error);

}  // namespace ty::input_control
