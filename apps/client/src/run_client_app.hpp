#pragma once
#include "application_layer.hpp"

namespace ty::client {

// Exit code of every fatal start-up failure.
inline constexpr int kFatalExitCode = 101;

// The environment variable that lets a WebDriver session drive the program;
// only the value "1" turns it on. A normal run never sets it.
inline constexpr const char* kAutomationVariable = "TESSARY_AUTOMATION";

// Starts the application layer in the client role, builds the application
// context on a thread with an 8 MiB stack and runs the window event loop; the
// process ends with the loop's exit code, or with 101 after a fatal failure.
[[noreturn]] void run_client_app(Bootstrap bootstrap);

}  // namespace ty::client
