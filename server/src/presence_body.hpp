#pragma once
// The presence record members that inbox polls, presence registrations and
// permission updates carry, read from a request body.
#include <optional>
#include <string>

#include "api.hpp"
#include "api_common.hpp"

namespace ty::server {

struct PresenceBody {
  SignedClaim claim;
  std::string device_name;
  std::string os_name;
};

// The seven members, typed; none when one is missing or of the wrong type.
std::optional<PresenceBody> read_presence_body(const json::ObjectReader& object);

// The text the record's signature covers, rebuilt from the members as sent.
std::string presence_signed_text(const PresenceBody& body);

// Free text as stored and logged: control characters dropped, at most `limit`
// characters, white space trimmed at both ends.
std::string clean_free_text(std::string_view text, std::size_t limit);

}  // namespace ty::server
