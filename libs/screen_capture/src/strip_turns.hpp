#pragma once
// The strips of one whole copy received in turns by two threads: the worker
// takes one strip after the other, and the capturing thread takes one when
// it has nothing else to do while the worker is not running yet (it may take
// a while to wake up). A turn is one strip, so the strips are still handled
// one at a time and in order.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace ty::screen_capture {

// Strips of a picture asked for at once and received one at a time, top to
// bottom, on whichever thread asks, one thread at a time.
class StripSource {
 public:
  // Rows of a strip: `rows` rows from `pixels`, `stride` bytes apart,
  // blue-green-red-padding, starting at row `top` of the picture.
  using StripHandler = std::function<void(std::uint32_t top, std::uint32_t rows,
                                          const std::uint8_t* pixels, std::size_t stride)>;
  enum class Received {
    Strip,    // the next strip was handed to `handle`
    AllDone,  // every strip asked for has been received
    Failed,   // a strip could not be had; the strips left were dropped
  };

  virtual ~StripSource() = default;
  virtual Received receive_next(const StripHandler& handle) = 0;
};

class StripTurns {
 public:
  enum class Turn {
    Taken,  // a strip was received and handled
    Busy,   // the other thread is taking a turn
    Over,   // nothing is left to take in this copy
  };

  // Starts a copy of the strips asked for on `strips`, each handed to
  // `handle`; both must stay valid until end(). Returns the copy's number.
  std::uint64_t start(StripSource& strips, const StripSource::StripHandler& handle);

  // One strip of copy `copy`, unless the other thread is taking one.
  Turn take(std::uint64_t copy);

  // Takes turns for the worker until nothing is left in copy `copy`.
  void help(std::uint64_t copy);

  // How far the copy has come: rows [0, rows) of the rectangle have been
  // handled; once the copy is over (every strip handled, or one failed),
  // rows is final.
  struct Progress {
    std::uint32_t rows = 0;
    bool over = false;
  };
  Progress progress() const { return unpack(progress_.load(std::memory_order_acquire)); }

  // Whether the worker has started taking turns in the copy going on.
  bool helped() const { return helped_.load(std::memory_order_acquire); }

  // Waits until the progress differs from `seen`: a short spin first (a
  // strip takes tens of microseconds), then asleep.
  void wait_beyond(Progress seen) const;

  // Ends the copy once a turn being taken is over: afterwards no thread
  // touches the strips or the handler. Whether every strip was handled.
  bool end();

 private:
  bool lock_turn();  // false when the other thread holds the turn
  void wait_for_turn();
  void unlock_turn() { turn_.store(false, std::memory_order_release); }

  static std::uint32_t pack(Progress p) { return p.rows << 1 | (p.over ? 1u : 0u); }
  static Progress unpack(std::uint32_t word) { return {word >> 1, (word & 1) != 0}; }
  void publish(Progress p);

  std::atomic<bool> turn_{false};
  std::atomic<bool> helped_{false};
  std::atomic<std::uint32_t> progress_{0};
  // Read and written only while holding the turn.
  std::uint64_t current_ = 0;  // the copy going on; 0 between copies
  std::uint64_t started_ = 0;
  StripSource* strips_ = nullptr;
  const StripSource::StripHandler* handle_ = nullptr;
  bool whole_ = true;
};

// Waits a little for another thread: a pause of the processor, and a yield
// of the thread now and then.
void relax(std::uint32_t& spins);

}  // namespace ty::screen_capture
