/*
 * Carries an event from the permission check through planning to the injector. Mouse input first
 * needs the screen metrics and the stored region; keyboard input is planned from the event alone.
 * A plan is complete before its first operation is performed, so a planning error sends nothing.
 */
#include "ty/input_control/injection.hpp"

#include <span>

namespace ty::input_control {
namespace {

std::expected<void, InputError> perform_all(std::span<const InputOp> ops, InputInjector& injector) {
  for (const InputOp& op : ops) {
    auto done = injector.perform(op);
    // With three operations and a failure at the second, the first stays sent and the third is
    // never tried. An empty list succeeds.
    if (!done) return done;
  }
  return {};
}

}  // namespace

std::expected<void, InputError> move_absolute(float x, float y, const CaptureRegionSlot& region,
                                              InputInjector& injector) {
  auto metrics = injector.screen_metrics();
  if (!metrics) return std::unexpected(metrics.error());
  // The region is copied out once, so another thread changing it meanwhile cannot alter this move.
  auto move = plan_move(x, y, region.capture_region(), *metrics);
  if (!move) return std::unexpected(move.error());
  return injector.perform(*move);
}

std::expected<void, InputError> inject_mouse(const MouseEvent& event,
                                             const CaptureRegionSlot& region,
                                             InputInjector& injector) {
  auto metrics = injector.screen_metrics();
  if (!metrics) return std::unexpected(metrics.error());
  auto ops = plan_mouse(event, region.capture_region(), *metrics);
  if (!ops) return std::unexpected(ops.error());
  return perform_all(*ops, injector);
}

std::expected<void, InputError> inject_keyboard(const KeyboardEvent& event,
                                                InputInjector& injector) {
  // A code with no key ends here with ApplyFailed, before the injector is called.
  auto ops = plan_keyboard(event);
  if (!ops) return std::unexpected(ops.error());
  return perform_all(*ops, injector);
}

std::expected<void, InputError> apply_mouse_event(bool permitted, const MouseEvent& event,
                                                  const CaptureRegionSlot& region,
                                                  InputInjector& injector) {
  // Tested before the injector is touched, so a refused event doesn't even query the screen.
  if (!permitted) return std::unexpected(InputError::PermissionOff);
  return inject_mouse(event, region, injector);
}

std::expected<void, InputError> apply_keyboard_event(bool permitted, const KeyboardEvent& event,
                                                     InputInjector& injector) {
  if (!permitted) return std::unexpected(InputError::PermissionOff);
  return inject_keyboard(event, injector);
}

}  // namespace ty::input_control
