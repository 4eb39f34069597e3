// The process-wide facility and the emit calls that every module uses.
#include <atomic>
#include <memory>

#include "ty/core/logging/facility.hpp"
#include "ty/core/logging/log.hpp"

namespace ty::core {

namespace {

// Holds the installed facility for the rest of the process. It is never
// destroyed: threads are not joined at exit and may still log while static
// objects are torn down.
struct InstalledFacility {
  InstalledFacility() {}
  ~InstalledFacility() {}
  union {
    std::shared_ptr<LogFacility> owner;
  };
};

InstalledFacility installed_facility;
std::atomic<LogFacility*> installed{nullptr};
std::mutex install_mutex;
thread_local LogFacility* thread_facility = nullptr;

LogFacility* current_facility() {
  if (thread_facility != nullptr) return thread_facility;
  return installed.load(std::memory_order_acquire);
}

}  // namespace

bool install_log_facility(std::shared_ptr<LogFacility> facility) {
  if (!facility) return false;
  std::lock_guard lock(install_mutex);
  if (installed.load(std::memory_order_relaxed) != nullptr) return false;
  LogFacility* raw = facility.get();
  std::construct_at(&installed_facility.owner, std::move(facility));
  installed.store(raw, std::memory_order_release);
  return true;
}

LogFacilityScope::LogFacilityScope(LogFacility& facility) : previous_(thread_facility) {
  thread_facility = &facility;
}

LogFacilityScope::~LogFacilityScope() {
  thread_facility = previous_;
}

bool log_enabled(LogLevel level, std::string_view target) {
  const LogFacility* facility = current_facility();
  return facility != nullptr && facility->enabled(level, target);
}

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::vector<LogField> fields) {
  LogFacility* facility = current_facility();
  if (facility == nullptr) return;
  try {
    facility->emit(level, target, message, fields);
  } catch (...) {
    // An event that cannot be formatted (out of memory) is dropped.
  }
}

}  // namespace ty::core
