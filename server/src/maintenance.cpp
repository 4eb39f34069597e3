/*
 * Runs the storage clean-up on a thread that starts with the object and waits a full interval
 * before its first pass. A pass reads the clock once and measures its cutoffs from that one time.
 * A step that fails is logged and the later ones still run.
 */
#include "maintenance.hpp"

#include "ty/core/logging/log.hpp"
#include "ty/core/thread_name.hpp"

namespace ty::server {
namespace {

constexpr std::string_view kTarget = "ty_server::storage";

void warn_on_failure(std::string_view what, const StorageResult<void>& done) {
  if (!done)
    core::log_warn(kTarget, "maintenance step failed",
                   {{"step", what}, {"error", done.error().message}});
}

}  // namespace

Maintenance::Maintenance(Storage& storage, const ServerConfig& config, Clock clock)
    : storage_(storage),
      config_(config),
      clock_(std::move(clock)),
      thread_([this](std::stop_token stop) {
        (void)core::set_current_thread_name("ty-maintenance");
        loop(stop);
      }) {}

// The thread is the last member, so it is destroyed first and joined there: a pass under way
// finishes before the mutex and the clock go.
Maintenance::~Maintenance() {
  thread_.request_stop();
  wake_.notify_all();
}

void Maintenance::loop(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    // The predicate is constantly false, so a timeout and a stop request both return false; the
    // check below tells them apart.
    if (wake_.wait_for(lock, stop, config_.maintenance_interval, [] { return false; })) break;
    if (stop.stop_requested()) break;
    lock.unlock();
    run_once();
    lock.lock();
  }
}

void Maintenance::run_once() {
  const std::int64_t now = clock_();
  // A nonce older than twice the proof window (plus slack) belongs to a proof whose
  // timestamp can no longer pass, so forgetting it cannot let a replay through.
  const auto window = static_cast<std::int64_t>(config_.proof_window.count());
  // With a window of 60,000 ms the cutoff lies 180,000 ms back.
  warn_on_failure("nonces", storage_.prune_nonces(now - 3 * window));
  warn_on_failure("operator tokens", storage_.prune_operator_tokens(now));
  warn_on_failure("envelopes", storage_.prune_envelopes(now));
  const auto retention = static_cast<std::int64_t>(config_.device_retention.count());
  auto devices = storage_.prune_devices(now - retention, now);
  if (!devices) {
    warn_on_failure("devices", std::unexpected(devices.error()));
  } else if (*devices > 0) {
    core::log_info(kTarget, "devices not seen for the retention time forgotten",
                   {{"devices", static_cast<std::uint64_t>(*devices)}});
  }
}

}  // namespace ty::server
