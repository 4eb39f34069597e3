#pragma once
// A bounded channel between threads: a queue of at most `capacity` items with
// a sending end (copyable: every copy is one more sender) and a receiving end
// (move-only). When every sender is gone, the receiver still gets the items
// already queued and then SenderGone; when the receiver is gone, every send
// fails with ReceiverGone and the queued items are freed.
//
//   auto [tx, rx] = ty::core::bounded_channel<Frame>(64);
//   std::thread reader([tx = std::move(tx)]() mutable {
//     while (auto frame = read_frame())
//       if (!tx.send(std::move(*frame))) break;   // receiver gone: stop reading
//   });
//   auto next = rx.try_recv();   // Empty, SenderGone or a Frame
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

namespace ty::core {

enum class QueueError : std::uint8_t {
  Full,          // try_send: the queue holds `capacity` items
  Empty,         // try_recv: nothing queued yet
  Timeout,       // recv_for: nothing arrived in time
  SenderGone,    // every sender was dropped and nothing is left queued
  ReceiverGone,  // the receiver was dropped
};

// "queue full", "queue empty", "timed out", "sender gone", "receiver gone".
std::string_view queue_error_text(QueueError error);

// A failed send hands the item back.
template <class T>
struct SendFailure {
  QueueError error;
  T value;
};

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  std::mutex mutex;
  std::condition_variable not_empty;  // items queued, or the last sender left
  std::condition_variable not_full;   // room made, or the receiver left
  std::deque<T> items;
  const std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity);

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) { add_sender(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      release();
      state_ = other.state_;
      add_sender();
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Waits while the queue is full.
  [[nodiscard]] std::expected<void, SendFailure<T>> send(T value) {
    std::unique_lock lock(state_->mutex);
    state_->not_full.wait(
        lock, [&] { return !state_->receiver_alive || state_->items.size() < state_->capacity; });
    return push(lock, std::move(value));
  }

  // Never waits: Full when there is no room.
  [[nodiscard]] std::expected<void, SendFailure<T>> try_send(T value) {
    std::unique_lock lock(state_->mutex);
    if (state_->receiver_alive && state_->items.size() >= state_->capacity)
      return std::unexpected(SendFailure<T>{QueueError::Full, std::move(value)});
    return push(lock, std::move(value));
  }

  [[nodiscard]] bool receiver_alive() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> bounded_channel(std::size_t capacity);

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  [[nodiscard]] std::expected<void, SendFailure<T>> push(std::unique_lock<std::mutex>& lock,
                                                         T&& value) {
    if (!state_->receiver_alive)
      return std::unexpected(SendFailure<T>{QueueError::ReceiverGone, std::move(value)});
    state_->items.push_back(std::move(value));
    lock.unlock();
    state_->not_empty.notify_one();
    return {};
  }

  void add_sender() {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }

  void release() {
    if (!state_) return;  // moved from
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->not_empty.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // Waits for an item; SenderGone once every sender is gone and the queue is empty.
  [[nodiscard]] std::expected<T, QueueError> recv() {
    std::unique_lock lock(state_->mutex);
    state_->not_empty.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
    return pop(lock);
  }

  // Never waits: Empty or SenderGone when there is no item.
  [[nodiscard]] std::expected<T, QueueError> try_recv() {
    std::unique_lock lock(state_->mutex);
    if (state_->items.empty() && state_->senders != 0) return std::unexpected(QueueError::Empty);
    return pop(lock);
  }

  // Waits at most `timeout`: Timeout when nothing arrived.
  template <class Rep, class Period>
  [[nodiscard]] std::expected<T, QueueError> recv_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(state_->mutex);
    const bool ready = state_->not_empty.wait_for(
        lock, timeout, [&] { return !state_->items.empty() || state_->senders == 0; });
    if (!ready) return std::unexpected(QueueError::Timeout);
    return pop(lock);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> bounded_channel(std::size_t capacity);

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  [[nodiscard]] std::expected<T, QueueError> pop(std::unique_lock<std::mutex>& lock) {
    if (state_->items.empty()) return std::unexpected(QueueError::SenderGone);
    T value = std::move(state_->items.front());
    state_->items.pop_front();
    lock.unlock();
    state_->not_full.notify_one();
    return value;
  }

  void release() {
    if (!state_) return;  // moved from
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->items);
    }
    state_->not_full.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` items (a capacity of 0 counts as 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace ty::core
