#pragma once
// The user's sentence for each kind of server error.
#include <string_view>

#include "ty/session/api.hpp"

namespace ty::desktop::app {

std::string_view signal_error_text(ty::session::SignalError error);

}  // namespace ty::desktop::app
