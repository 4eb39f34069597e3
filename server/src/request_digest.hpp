#pragma once
// The digest a signed request's nonce is stored with: it ties the nonce to one
// endpoint and one body, so that only a byte-identical retry gets the first answer.
#include <string>
#include <string_view>

namespace ty::server {

// Lower-case hex of SHA-256 over "<method> <path>\n<body>".
std::string request_digest_hex(std::string_view method, std::string_view path,
                               std::string_view body);

}  // namespace ty::server
