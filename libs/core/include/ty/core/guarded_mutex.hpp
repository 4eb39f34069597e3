#pragma once
// A mutex that owns the data it guards and that becomes poisoned when an
// exception leaves a scope while a guard is held, so that other threads learn
// the data may be half-changed instead of using it unknowingly.
//
//   ty::core::GuardedMutex<ClientState> client_state;
//   auto guard = client_state.lock();
//   if (!guard) return std::unexpected("İstemci durumu kilitlenemedi");
//   (*guard)->status = Status::Waiting;       // or guard->value()
//
// A poisoned mutex stays poisoned: every later lock() fails.
#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <string_view>
#include <utility>

namespace ty::core {

struct PoisonError {
  std::string_view message() const { return "poisoned lock: another task failed inside"; }
};

template <class T>
class GuardedMutex {
 public:
  // Holds the lock; released when destroyed. Movable, not copyable.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_at_entry_(other.exceptions_at_entry_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    ~Guard() {
      // An exception thrown since the guard was made is unwinding through it.
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_at_entry_)
        owner_->poisoned_.store(true, std::memory_order_release);
    }

    T& value() { return owner_->value_; }
    const T& value() const { return owner_->value_; }
    T& operator*() { return owner_->value_; }
    const T& operator*() const { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    const T* operator->() const { return &owner_->value_; }

   private:
    friend class GuardedMutex;
    Guard(GuardedMutex* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}

    GuardedMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  template <class... Args>
  explicit GuardedMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  GuardedMutex(const GuardedMutex&) = delete;
  GuardedMutex& operator=(const GuardedMutex&) = delete;

  // Waits for the lock; PoisonError (without holding the lock) when poisoned.
  [[nodiscard]] std::expected<Guard, PoisonError> lock() {
    std::unique_lock lock(mutex_);
    if (poisoned_.load(std::memory_order_acquire)) return std::unexpected(PoisonError{});
    return Guard(this, std::move(lock));
  }

  [[nodiscard]] bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace ty::core
