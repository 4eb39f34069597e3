#pragma once
// Which URLs the HTTP client may fetch.
#include <string>
#include <string_view>

namespace ty::networking::detail {

// Why the client refuses `url`, or an empty text when it may be fetched:
// the URL must parse with an explicit scheme, the scheme must be https, or
// http with a loopback host.
std::string url_refusal(std::string_view url);

// Removes every occurrence of the URL's query from `text`.
std::string strip_query(std::string text, std::string_view url);

}  // namespace ty::networking::detail
