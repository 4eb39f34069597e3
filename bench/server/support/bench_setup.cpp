/*
 * Shared groundwork for the benchmarks: it replaces the global allocation operators with counting
 * ones, fills a database with ready-made sessions, launches the server process and condenses
 * results into counters. Seeding writes through the storage layer directly, and a server started
 * on the same folder is given that database's path. The allocation count is the one piece of state
 * shared across calls.
 */
#include "bench_setup.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "secrets.hpp"
#include "sqlite_storage.hpp"
#include "ty/core/time.hpp"

namespace {
// Nothing here resets it, so the cost of a stretch of code is the difference between two reads.
// Relaxed order is enough because no other data is published through it.
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

// Every allocation of the benchmark process goes through here, to be counted.
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhaustion here, so an empty request asks for
  // one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  // Forwarding leaves the counting to the scalar form, so an array allocation counts once.
  return ::operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return ::operator new(size, tag);
}
void operator delete(void* p) noexcept {
  // Matches the malloc in the operators above; the two must change together.
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace ty::bench {

std::uint64_t allocations() {
  return g_allocations.load(std::memory_order_relaxed);
}

// Takes each session through create, accept and redeem in that order, throwing at the first step
// that fails. Sessions written before a throw are not removed here. A count of zero or less gives
// an empty list.
std::vector<SeededSession> seed_relay_sessions(const std::filesystem::path& db, int count) {
  auto storage = ty::server::open_sqlite_storage(db);
  if (!storage) throw std::runtime_error("bench database: " + storage.error().message);
  // Read once, so all the sessions share one creation time and expire together, a day (86,400,000
  // ms) later.
  const auto now = static_cast<std::int64_t>(ty::core::unix_millis());
  constexpr std::int64_t kDay = 86'400'000;
  std::vector<SeededSession> sessions;
  for (int i = 0; i < count; ++i) {
    SeededSession seeded{ty::server::new_uuid_v4(), ty::server::new_secret_token(),
                         ty::server::new_secret_token()};
    ty::server::RequestRecord request;
    request.request_id = ty::server::new_uuid_v4();
    // Display IDs are nine digits; each session has its own device.
    request.display_id = std::to_string(100'000'000 + i);
    request.viewer_label = "bench";
    // The raw token is dropped at once; only its digest is kept.
    request.claim_digest = ty::server::secret_digest(ty::server::new_secret_token());
    request.status = "pending";
    request.created_ms = now;
    request.expires_ms = now + kDay;
    if (auto created = (*storage)->create_request(request, now);
        !created || *created != ty::server::CreateRequestOutcome::Created) {
      throw std::runtime_error("bench request not created");
    }
    ty::server::SessionRecord session;
    session.session_id = seeded.session_id;
    session.request_id = request.request_id;
    session.display_id = request.display_id;
    session.created_ms = now;
    session.expires_ms = now + kDay;
    session.session_token = ty::server::new_secret_token();
    session.token_digest = ty::server::secret_digest(session.session_token);
    session.token_expires_ms = now + kDay;
    // Storage gets digests of the two tickets, while the raw values go back to the caller in the
    // seeded entry.
    session.client_ticket_digest = ty::server::secret_digest(seeded.client_ticket);
    if (auto accepted = (*storage)->accept_request(request.request_id, session, now);
        !accepted || *accepted != ty::server::TransitionOutcome::Done) {
      throw std::runtime_error("bench session not accepted");
    }
    if (auto redeemed = (*storage)->redeem_session(
            seeded.session_id, ty::server::secret_digest(seeded.viewer_ticket), "", now);
        !redeemed || *redeemed != ty::server::TransitionOutcome::Done) {
      throw std::runtime_error("bench session not redeemed");
    }
    sessions.push_back(std::move(seeded));
  }
  return sessions;
}

std::vector<std::string> unlimited_request_flags() {
  if (const char* flags = std::getenv("TY_BENCH_UNLIMITED_FLAGS")) {
    std::vector<std::string> out;
    std::string text = flags;
    // Splits on spaces and skips empty words: "--a  5 " yields "--a" and "5". A variable that is
    // set but empty yields no flags, not the default below.
    for (std::size_t at = 0; at <= text.size();) {
      const auto space = text.find(' ', at);
      const auto word =
          text.substr(at, space == std::string::npos ? std::string::npos : space - at);
      if (!word.empty()) out.push_back(word);
      if (space == std::string::npos) break;
      at = space + 1;
    }
    return out;
  }
  return {"--rate-limit", "1000000:1000000"};
}

std::unique_ptr<ServerProcess> start_server(const BenchFolder& folder,
                                            std::vector<std::string> flags) {
  auto lifted = unlimited_request_flags();
  // The caller's flags follow the lifted ones.
  lifted.insert(lifted.end(), flags.begin(), flags.end());
  try {
    return std::make_unique<ServerProcess>(server_binary(), folder.db(),
                                           folder.server_credentials.certificate_path,
                                           folder.server_credentials.private_key_path, lifted);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "note: the request budget could not be lifted (%s)\n", e.what());
  }
  // Second try with the caller's flags alone; a failure here reaches the caller.
  return std::make_unique<ServerProcess>(server_binary(), folder.db(),
                                         folder.server_credentials.certificate_path,
                                         folder.server_credentials.private_key_path, flags);
}

void report_row(benchmark::State& state, double now, double limit, double ratio, double goal) {
  state.counters["now"] = now;
  state.counters["limit"] = limit;
  state.counters["ratio"] = ratio;
  state.counters["goal"] = goal;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // For an even number of values this is the upper middle one: 1, 2, 3, 4 gives index 2, so 3.
  // Sorting works on the by-value copy.
  return values[values.size() / 2];
}

}  // namespace ty::bench
