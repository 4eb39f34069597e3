#pragma once
// Injection of the viewer's mouse and keyboard events, behind the session's
// permission switches.
#include <expected>

#include "ty/input_control/capture_region.hpp"
#include "ty/input_control/injector.hpp"
#include "ty/input_control/input_error.hpp"
#include "ty/input_control/input_events.hpp"

namespace ty::input_control {

// PermissionOff without any input (not even the move) when `permitted` is
// false; otherwise inject_mouse.
[[nodiscard]] std::expected<void, InputError> apply_mouse_event(bool permitted,
                                                                const MouseEvent& event,
                                                                const CaptureRegionSlot& region,
                                                                InputInjector& injector);

// PermissionOff without any input when `permitted` is false; otherwise inject_keyboard.
[[nodiscard]] std::expected<void, InputError> apply_keyboard_event(bool permitted,
                                                                   const KeyboardEvent& event,
                                                                   InputInjector& injector);

// Moves the pointer to the normalised point on the stored capture region.
[[nodiscard]] std::expected<void, InputError> move_absolute(float x, float y,
                                                            const CaptureRegionSlot& region,
                                                            InputInjector& injector);

// Performs the event's operations in order; the first failure stops the rest
// (what was already sent stays sent).
[[nodiscard]] std::expected<void, InputError> inject_mouse(const MouseEvent& event,
                                                           const CaptureRegionSlot& region,
                                                           InputInjector& injector);
[[nodiscard]] std::expected<void, InputError> inject_keyboard(const KeyboardEvent& event,
                                                              InputInjector& injector);

}  // namespace ty::input_control
