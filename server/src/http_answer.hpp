#pragma once
// The bytes of an answer as the listener sends it, written straight into a buffer
// that the connection keeps from one answer to the next.
#include <string>
#include <string_view>

namespace ty::server {

// Writes into `out` (replacing what it held): the status line with the standard
// reason, "Server" and "Cache-Control", "Content-Type" when there is a body,
// "Connection" where the HTTP version needs it to say whether the connection stays
// open, "Content-Length", the empty line and the body. `version` as HTTP/x.y gives
// it: 10 * x + y.
void write_http_answer(std::string& out, unsigned status, std::string_view body, unsigned version,
                       bool keep_alive);

}  // namespace ty::server
