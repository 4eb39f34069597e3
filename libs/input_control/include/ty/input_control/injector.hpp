#pragma once
// The platform's input injector: performs planned input operations on the
// local desktop. One injector belongs to one thread (the client stream thread).
#include <expected>
#include <memory>
#include <string>

#include "ty/input_control/input_error.hpp"
#include "ty/input_control/input_plan.hpp"

namespace ty::input_control {

class InputInjector {
 public:
  virtual ~InputInjector() = default;

  // The primary monitor and the virtual desktop as the system reports them now.
  [[nodiscard]] virtual std::expected<ScreenMetrics, InputError> screen_metrics() = 0;

  // Performs one operation and hands it to the system at once.
  // ApplyFailed when the system takes nothing.
  [[nodiscard]] virtual std::expected<void, InputError> perform(const InputOp& op) = 0;

  // Releases every key and button this injector holds down and undoes any
  // temporary change it made to the keyboard layout. Called when a session
  // stops or its mouse or keyboard permission is turned off, so that no
  // modifier or drag stays pressed on the local machine.
  virtual void release_all() = 0;
};

// The injector of this platform for the named display ("" for the default).
// It connects on first use; while there is no display to inject into, or it
// cannot take synthetic input, its calls answer Unsupported.
std::unique_ptr<InputInjector> make_input_injector(std::string display_name = {});

}  // namespace ty::input_control
