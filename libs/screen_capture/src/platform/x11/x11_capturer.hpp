#pragma once
// The X11 capturer. Shared-memory capture can be turned off to use the
// XGetImage path alone, as on displays that cannot share memory.
#include <memory>
#include <string>

#include "ty/screen_capture/capturer.hpp"

namespace ty::screen_capture::x11 {

std::unique_ptr<ScreenCapturer> make_x11_capturer(std::string display_name, bool allow_shm);

}  // namespace ty::screen_capture::x11
