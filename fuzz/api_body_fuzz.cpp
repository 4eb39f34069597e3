// The API server's answers as the client and the viewer read them: every body reader
// on the same text. None crashes, and a body that one of them takes is JSON that the
// general reader takes too (never looser than JSON).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "ty/session/api.hpp"
#include "ty/session/channel.hpp"

namespace session = ty::session;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  bool taken = false;
  auto note = [&](const auto& body) { taken = taken || body.has_value(); };
  note(session::read_inbox_body(text));
  note(session::read_create_body(text));
  note(session::read_status_body(text));
  note(session::read_decision_body(text));
  note(session::read_login_body(text));
  note(session::read_redeem_body(text));
  note(session::read_session_status_body(text));
  note(session::read_permissions_update_body(text));
  note(session::read_error_body(text));
  note(session::read_handshake_body(text));
  note(session::read_envelope_list(text));
  if (taken) TY_FUZZ_CHECK(nlohmann::json::accept(text));
  for (std::uint16_t status : {400, 401, 403, 404, 409, 429, 500}) {
    (void)session::signal_error_name(session::signal_error_from_status(status, text));
  }
  return 0;
}
