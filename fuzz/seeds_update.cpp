// Seeds for the update manifest reader: manifests signed with the fixed key (so that
// mutations reach the checks behind the signature), and the shapes the tests refuse.
#include <string>

#include <nlohmann/json.hpp>

#include "fixed_key.hpp"
#include "seeds.hpp"
#include "ty/core/hex.hpp"
#include "ty/update/canonical_json.hpp"
#include "ty/update/manifest.hpp"

namespace ty::fuzz {

namespace {

// Turns manifest objects into seed text, signing those that parse. The signature is made over the
// payload derived from the parsed manifest, then added to the JSON, so it is never part of its own
// input. If parsing or payload building fails, the unsigned text is returned and still serves as a
// seed. The manifest is taken by value, so the caller's object stays unsigned.
std::string signed_manifest(nlohmann::json manifest) {
  auto parsed = update::parse_manifest(manifest.dump());
  if (!parsed) return manifest.dump();
  auto payload = update::signed_payload(*parsed);
  if (!payload) return manifest.dump();
  manifest["signatureHex"] = core::encode_hex(fixed_signing_key().sign(*payload));
  return manifest.dump();
}

}  // namespace

void update_seeds(SeedSink& sink) {
  // 64 hex digits stand for 32 bytes, the length of a SHA-256 digest.
  const std::string sha(64, 'a');
  nlohmann::json package = {{"platform", "linux"},
                            {"version", "0.2.0"},
                            {"kind", "exe"},
                            {"url", "https://updates.example/setup.bin"},
                            {"sha256Hex", sha}};
  // The braces around package make a one-element array, which the later push_back relies on.
  nlohmann::json one = {
      {"schema", 1}, {"channel", "stable"}, {"app", "client"}, {"packages", {package}}};
  sink.add("manifest", signed_manifest(one));
  // A deep copy, so these edits leave the first manifest as it was.
  nlohmann::json two = one;
  two["channel"] = "beta";
  package["platform"] = "windows";
  package["kind"] = "nsis";
  package["url"] = "https://u/a b?x=\u00e7";
  two["packages"].push_back(package);
  sink.add("manifest", signed_manifest(two));
  nlohmann::json empty = one;
  // An explicit array() is needed because empty braces would give null.
  empty["packages"] = nlohmann::json::array();
  sink.add("manifest", signed_manifest(empty));
  sink.add("manifest", one.dump());
  sink.add("manifest",
           R"({"schema":7,"channel":"stable","app":"client","packages":[],"signatureHex":"  "})");
  // A repeated key, which a general JSON reader may accept by keeping one value.
  sink.add("manifest", R"({"schema":1,"schema":2})");
  sink.add("manifest", core::encode_hex(fixed_signing_key().verifying_key()));
  sink.add("manifest", std::string(64, '0'));
}

}  // namespace ty::fuzz
