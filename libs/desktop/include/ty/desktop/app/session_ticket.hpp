#pragma once
// The relay ticket of the session this process takes part in, kept in the
// state's session-ticket slot as (session ID, ticket).
#include <optional>
#include <string>
#include <string_view>

#include "ty/desktop/app/app_state.hpp"

namespace ty::desktop::app {

// Replaces the stored pair; nothing when no ticket is given or the slot is
// poisoned (the previous pair stays).
void store_session_ticket(AppState& state, std::string_view session_id,
                          const std::optional<std::string>& ticket);

// The stored ticket when it belongs to `session_id` (byte for byte); none
// otherwise or when the slot is poisoned.
std::optional<std::string> relay_ticket_for(AppState& state, std::string_view session_id);

}  // namespace ty::desktop::app
