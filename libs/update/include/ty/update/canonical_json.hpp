#pragma once
// The canonical text of a JSON value, the form that manifest signatures cover:
// no white space; object keys sorted by their UTF-8 bytes; integers as plain
// decimal digits; strings with only '"' and '\' escaped by a backslash, the
// controls U+0008, U+0009, U+000A, U+000C, U+000D as \b \t \n \f \r, every
// other control below U+0020 as \u00xx (lower-case hex), and everything else
// (solidus, U+007F and all non-ASCII characters) as its raw UTF-8 bytes.
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "ty/update/manifest.hpp"
#include "ty/update/update_error.hpp"

namespace ty::update {

std::string canonical_json(const nlohmann::json& value);

// The manifest as a JSON value with exactly its known members (the members
// a reader skipped are absent), signatureHex removed, in canonical text. A
// manifest whose strings are not valid UTF-8 cannot be written: InvalidJson.
[[nodiscard]] std::expected<std::string, UpdateError> signed_payload(
    const UpdateManifest& manifest);

}  // namespace ty::update
