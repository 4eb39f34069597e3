#pragma once
// Pieces shared by the client-role and viewer-role signaling calls.
#include <string>
#include <string_view>

#include "ty/session/api.hpp"

namespace ty::session::signal_detail {

inline constexpr std::string_view kSignalTarget = "ty_desktop::signal";

// The kind of a failed request for the calls that report a transport failure
// with an event of their own: that event (INFO, field "error"), then
// Unreachable; an error status maps by its code and status.
SignalError failure_with_event(const networking::HttpError& error, std::string_view event);

// An id from the server that is about to go into a URL path. A malformed one
// is refused (and logged without its text) so that nothing is sent.
bool id_fits_path(std::string_view id, std::string_view call);

}  // namespace ty::session::signal_detail
