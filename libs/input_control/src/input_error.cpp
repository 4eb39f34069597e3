/*
 * Gives each input error a fixed Turkish text; the views point at string literals and so stay
 * valid for the whole run.
 */
#include "ty/input_control/input_error.hpp"

namespace ty::input_control {

std::string_view input_error_text(InputError error) {
  switch (error) {
    case InputError::ApplyFailed:
      return "girdi olayı uygulanamadı";
    case InputError::ScreenSize:
      return "ekran boyutu alınamadı";
    case InputError::MacAccessibility:
      return "macOS Accessibility izni gerekli";
    case InputError::Unsupported:
      return "bu platformda girdi kontrolü yok";
    case InputError::PermissionOff:
      return "girdi izni kapalı";
  }
  // Reached only by a value outside the enumerators.
  return "girdi olayı uygulanamadı";
}

}  // namespace ty::input_control
