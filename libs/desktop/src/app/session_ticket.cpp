/*
 * Keeps one relay ticket in the shared state, paired with its session id, and hands it out only
 * when asked for that same session.
 */
#include "ty/desktop/app/session_ticket.hpp"

namespace ty::desktop::app {

void store_session_ticket(AppState& state, std::string_view session_id,
                          const std::optional<std::string>& ticket) {
  // A missing ticket leaves the stored pair as it is.
  if (!ticket) return;
  auto slot = state.session_ticket.lock();
  if (!slot) return;
  **slot = std::make_pair(std::string(session_id), *ticket);
}

std::optional<std::string> relay_ticket_for(AppState& state, std::string_view session_id) {
  auto slot = state.session_ticket.lock();
  if (!slot || !**slot || (**slot)->first != session_id) return std::nullopt;
  return (**slot)->second;
}

}  // namespace ty::desktop::app
