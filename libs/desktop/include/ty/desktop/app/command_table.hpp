#pragma once
// The command bridge: the page's 42 commands by exact name. A known command
// is queued on the command thread (the update commands, which may wait long
// on a server, on a second one), where its arguments are read in a fixed
// order (the framework's own texts for bad arguments) and its body runs; the
// reply is the body's record as JSON, JSON null, or an error text.
#include <span>
#include <string_view>

#include "ty/webview/invoke.hpp"

namespace ty::desktop::app {

// False for a name that is not one of the commands (the framework answers
// with its unknown-command text); otherwise the call is answered exactly once.
bool invoke_handler(webview::Invoke& call);

// The names, in the order of the command table.
std::span<const std::string_view> command_names();

}  // namespace ty::desktop::app
