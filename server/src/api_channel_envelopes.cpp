// Session channel: sealed envelopes kept per session and sender direction.
#include <charconv>

#include "api.hpp"
#include "api_channel.hpp"
#include "api_common.hpp"
#include "ty/protocol/api/channel_bodies.hpp"
#include "ty/core/hex.hpp"
#include "secrets.hpp"
#include "ty/core/logging/log.hpp"

namespace ty::server {
namespace {

constexpr std::string_view kChannel = "ty_server::channel";

bool is_direction(std::string_view word) {
  return word == "client" || word == "viewer";
}

// Hex text in lower case; none when it is not whole bytes of hex digits.
std::optional<std::string> lower_hex(std::string_view text) {
  // Decoding and encoding again gives equal bytes one spelling: "AB" and "ab" both come out as
  // "ab". A retry that differs only in letter case thus reaches the storage as the same text.
  auto bytes = core::decode_hex(text);
  if (!bytes) return std::nullopt;
  return core::encode_hex(*bytes);
}

// A plain decimal number, as in "after=17".
std::optional<std::uint64_t> read_decimal(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  // The empty test comes first because text[0] may not be read from an empty view. The digit test
  // refuses a sign or a space in front.
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  auto [stop, error] = std::from_chars(text.data(), end, value);
  // Parsing has to end at the last character: "17x" yields 17 but stops at the x, so it is
  // refused. A number above 64 bits sets the error and is refused too, not cut short.
  if (error != std::errc{} || stop != end) return std::nullopt;
  return value;
}

}  // namespace

// Settles everything the body alone can decide before touching storage, then requires an open
// session, a ticket of that session and the matching direction, in that order. The direction and
// the hex are views into `parsed`, which therefore has to live until the function returns.
HttpResponse Api::post_envelope(const HttpRequest& request, const Params& params) {
  // The texts stay in the parsed body (views): the hex is up to 700 KB. The table checks
  // the direction's word and keeps the number from 1 to INT64_MAX.
  auto parsed = parse_object_body(request.body);
  if (!parsed) return bad_request();
  auto body = api_body::read_body<api_body::EnvelopeRequest>(*parsed);
  if (!body) return bad_request();
  const std::string_view direction = body->direction;
  const std::uint64_t seq = body->seq;
  // Tested before the hex is decoded, so an oversized text costs no conversion and gets 413
  // instead of 400. The bound is 2 * (350000 + 16) = 700032 digits.
  if (body->ciphertext_hex.size() > kMaxCiphertextHexDigits) return refusal(413, "too_large");
  EnvelopeRecord envelope{seq, {}, {}};
  auto nonce_hex = lower_hex(body->nonce_hex);
  auto ciphertext_hex = lower_hex(body->ciphertext_hex);
  // A sealed message holds at least its tag after the nonce.
  if (!nonce_hex || nonce_hex->size() != kNonceHexDigits || !ciphertext_hex ||
      ciphertext_hex->size() < kMinCiphertextHexDigits) {
    return bad_request();
  }
  envelope.nonce_hex = std::move(*nonce_hex);
  envelope.ciphertext_hex = std::move(*ciphertext_hex);

  const std::string_view session_id = params.at(0);
  const std::int64_t now = now_ms();
  auto found = find_open_session(storage_, session_id, now);
  if (auto* answer = std::get_if<HttpResponse>(&found)) return std::move(*answer);
  // Each end stores only its own direction.
  auto end = session_end_of(std::get<SessionRecord>(found), request);
  if (auto* answer = std::get_if<HttpResponse>(&end)) return std::move(*answer);
  // The ticket decides which end is speaking; the direction in the body is merely compared with
  // it, so a client ticket with "viewer" gets 403.
  if (direction_of(std::get<SessionEnd>(end)) != direction) return refusal(403, "forbidden");

  // fetch_add returns the count before this post, so the sweep runs at counts 0, 256, 512 and so
  // on, the first one right after a start. Posts refused above are not counted. A failed sweep is
  // logged and the envelope is still stored, since the sweep is mere housekeeping for other
  // sessions.
  if (envelope_posts_.fetch_add(1) % kEnvelopeSweepEvery == 0) {
    if (auto pruned = storage_.prune_envelopes(now); !pruned) {
      core::log_warn("ty_server::storage", "envelope sweep failed",
                     {{"error", pruned.error().message}});
    }
  }

  // Takes the same `now` as the session check above, so both judge expiry at one moment. The
  // session can still be closed between the two calls, which is why the outcome has a case of its
  // own for that.
  auto stored = storage_.store_envelope(
      session_id, direction, envelope,
      EnvelopeQuota{config_.envelope_quota_count, config_.envelope_quota_bytes}, now);
  if (!stored) return storage_failure("store envelope", stored.error());
  switch (*stored) {
    case StoreEnvelopeOutcome::Stored:
    case StoreEnvelopeOutcome::AlreadyStored:
      // A repeat of the same envelope (a retry after a lost answer) is a success.
      return body_answer(200, api_body::EmptyBody{});
    case StoreEnvelopeOutcome::Conflict:
      core::log_info(
          "security", "envelope sequence number reused with other content",
          {{"session", session_fingerprint(session_id)}, {"direction", direction}, {"seq", seq}});
      return refusal(409, "reused");
    case StoreEnvelopeOutcome::QuotaExceeded:
      core::log_info("security", "envelope refused: session quota reached",
                     {{"session", session_fingerprint(session_id)}, {"direction", direction}});
      return refusal(429, "rate_limited");
    // Leaves the switch for the 409 below, the same answer find_open_session gives for a session
    // that is over.
    case StoreEnvelopeOutcome::SessionOver:
      break;
  }
  return refusal(409, "expired");
}

// Reads one direction of an open session for the holder of either ticket. Unlike in post_envelope,
// the direction is not compared with the ticket's end, so an end can fetch what the other one
// sent.
HttpResponse Api::get_envelopes(const HttpRequest& request, const Params& params) {
  const auto direction = query_value(request.query, "direction");
  if (!direction || !is_direction(*direction)) return bad_request();
  // Without an "after" parameter this stays 0, below the lowest sequence number a post may carry.
  // A parameter that is there but unreadable is refused, not taken as 0.
  std::uint64_t after = 0;
  if (const auto after_text = query_value(request.query, "after")) {
    const auto value = read_decimal(*after_text);
    if (!value) return bad_request();
    after = *value;
  }

  const std::string_view session_id = params.at(0);
  auto found = find_open_session(storage_, session_id, now_ms());
  if (auto* answer = std::get_if<HttpResponse>(&found)) return std::move(*answer);
  auto end = session_end_of(std::get<SessionRecord>(found), request);
  if (auto* answer = std::get_if<HttpResponse>(&end)) return std::move(*answer);

  auto envelopes = storage_.list_envelopes(session_id, *direction, after, kEnvelopesPerReply,
                                           kEnvelopeReplyBytes);
  if (!envelopes) return storage_failure("list envelopes", envelopes.error());
  core::log_debug(kChannel, "envelopes fetched",
                  {{"session", session_fingerprint(session_id)},
                   {"direction", *direction},
                   {"count", static_cast<std::uint64_t>(envelopes->size())}});
  api_body::EnvelopeList list;
  list.envelopes.reserve(envelopes->size());
  // The hex texts are moved out of the records, as one alone can be 700 KB. The records are hollow
  // afterwards, and nothing below may read them. No envelopes at all gives a 200 with an empty
  // list.
  for (EnvelopeRecord& stored : *envelopes) {
    list.envelopes.push_back(api_body::WireEnvelope{stored.seq, std::move(stored.nonce_hex),
                                                    std::move(stored.ciphertext_hex)});
  }
  return body_answer(200, list);
}

}  // namespace ty::server
