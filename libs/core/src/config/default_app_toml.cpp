/*
 * Supplies the client's built-in TOML settings as a view of a string literal, which lives as long
 * as the process, so callers may keep the view. The comment lines inside the literal belong to the
 * returned text and must stay valid TOML.
 */
#include "ty/core/config.hpp"

namespace ty::core {

std::string_view default_config_text() {
  return R"(# Built-in settings of the Tessary client. An app.toml in the configuration
# directory replaces this text as a whole; keys it leaves out take their
# empty defaults, not the values below.

[app]
phase = 36
default_locale = "tr"
default_theme = "dark"
# Log filter: a level (trace, debug, info, warn, error, off) and/or
# comma-separated target=level entries.
log_level = "info"

[network]
signaling_url = "https://localhost:8443"
api_url = "https://localhost:8443"
# Empty: the server's WebSocket relay is used.
relay_url = ""

[update]
manifest_url = "config/update/manifest.client.stable.json"
channel = "stable"
# Empty: the built-in manifest verification key is used.
public_key_hex = ""
)";
}

}  // namespace ty::core
