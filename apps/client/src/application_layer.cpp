// Until the desktop library's application layer is linked in, the program
// opens its window with no commands: the page reports that its back end is
// missing.
#include "application_layer.hpp"

namespace ty::client {

ty::webview::Builder bootstrap_application(bool /*viewer*/) {
  return ty::webview::Builder{};
}

}  // namespace ty::client
