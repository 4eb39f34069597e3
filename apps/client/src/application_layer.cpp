// The desktop library's application layer when it is part of the build;
// without it the program opens its window with no commands and the page
// reports that its back end is missing.
#include "application_layer.hpp"

#if TY_HAVE_APPLICATION_LAYER
#include "ty/desktop/app/bootstrap.hpp"
#endif

namespace ty::client {

ty::webview::Builder bootstrap_application(bool viewer) {
#if TY_HAVE_APPLICATION_LAYER
  return ty::desktop::app::bootstrap(viewer);
#else
  (void)viewer;
  return ty::webview::Builder{};
#endif
}

}  // namespace ty::client
