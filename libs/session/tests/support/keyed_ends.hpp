#pragma once
// Gives both channel states of one session the session key they would derive
// after the handshake, so tests can skip establishment.
#include <string_view>

#include "ty/session/channel.hpp"
#include "ty/session/e2e_crypto.hpp"

namespace ty::testing {

inline void key_both_ends(ty::session::ChannelState& client, ty::session::ChannelState& viewer,
                          std::string_view session) {
  using namespace ty::session;
  client.key =
      derive_session_key(client.ephemeral, viewer.ephemeral.public_hex(), text_bytes(session))
          .value();
  viewer.key =
      derive_session_key(viewer.ephemeral, client.ephemeral.public_hex(), text_bytes(session))
          .value();
}

}  // namespace ty::testing
