#pragma once
// The application layer the shell starts: it resolves the directories, reads
// the configuration, builds the one application state and hands back the
// framework builder with that state, the command handler, the window-event
// handler and the set-up hook installed. A start-up failure ends the process
// inside it, before any window exists.
#include "ty/webview/builder.hpp"

namespace ty::client {

using Bootstrap = ty::webview::Builder (*)(bool viewer);

ty::webview::Builder bootstrap_application(bool viewer);

}  // namespace ty::client
