#pragma once
// The native dialog for choosing one file to send: GTK's file chooser, run on
// the thread of the event loop while the calling command waits for it.
#include <memory>

#include "ty/desktop/app/client_road.hpp"
#include "ty/webview/app.hpp"

namespace ty::desktop::app {

// A chooser with no filter, start folder or title of its own. Without a
// running event loop it reports no choice.
std::shared_ptr<FileChooser> make_native_file_chooser(webview::App app);

}  // namespace ty::desktop::app
