#pragma once
// The TLS layer of the server's connections (API requests and WebSocket relay ends): an
// asynchronous stream over a TCP stream that drives OpenSSL through buffers of its own.
//
// A read takes as much as the socket holds (up to a few hundred KiB) and decrypts every
// complete record it has before it calls back; a write encrypts what it is given into one
// buffer and sends it with one call. Both try the socket at once and wait (with the TCP
// stream's time-outs) only when it is not ready.
//
// Errors are those of asio's TLS stream: reading ends with net::error::eof after the
// peer's close_notify and with ssl::error::stream_truncated when the connection ends
// without one; TLS failures carry OpenSSL's code in asio's ssl category.
//
// Like any asio stream: one read and one write at a time, all calls on the stream's
// executor (a strand when several threads run it), and the stream outlives its
// operations. Two exceptions: async_write_message may run beside another write (its
// records are made in one step), and try_write_inline may be called from another
// thread: the SSL object and the records on their way out are guarded by a mutex that
// is held only while OpenSSL works, never while the socket is used. Included only by translation
// units that compile Boost.Beast.
#include <utility>

#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <type_traits>
#include <vector>

#include <openssl/ssl.h>

namespace ty::server {

namespace tls_detail {

using error_code = boost::system::error_code;

// What a step of OpenSSL left to do.
enum class Outcome {
  Done,       // the buffer is full, the handshake or the exchange of close_notify complete
  NeedInput,  // more bytes from the peer are needed
  Closed,     // the peer sent close_notify
  Failed,     // a TLS failure (Core::failure says which)
};

struct Step {
  std::size_t bytes = 0;
  Outcome outcome = Outcome::Done;
};

// What a read without waiting did (TlsStream::read_now).
struct ReadNow {
  std::size_t bytes = 0;  // decrypted into the buffer
  // Done: the buffer is full. NeedInput: nothing more comes without waiting. Closed: the
  // peer sent close_notify after `bytes`. Failed: `error` says why (after `bytes`).
  Outcome outcome = Outcome::Done;
  error_code error;
  // OpenSSL made records while reading (an alert, an answer to a key update): they go out
  // with the next write, or with async_flush.
  bool records_wait = false;
};

// Whether the socket gave bytes at once.
enum class Ready { Yes, WouldBlock, Failed };

// What a send without waiting did: sent all, left the rest for an asynchronous send,
// found another sender holding the sending side, or failed.
enum class Sent { All, WouldBlock, Busy, Failed };

// Who sends the records made so far.
enum class SendSide {
  Free,
  Here,    // an operation on the executor, sending without waiting
  Async,   // an operation on the executor, waiting for the socket
  Inline,  // another thread's try_write_inline
  Left,    // nobody: the rest of a send made at once waits for the executor's next send
};

// What try_write_inline did.
struct InlineWrite {
  bool taken = false;       // the bytes are written or waiting to be sent, in order
  bool call_owner = false;  // call wake_writers and async_flush on the executor
};

// Bytes received and not yet given to OpenSSL, in one block that grows while the
// peer keeps it full.
class InputBuffer {
 public:
  std::size_t size() const { return end_ - begin_; }
  const std::uint8_t* data() const { return data_.get() + begin_; }
  void consume(std::size_t bytes) { begin_ += bytes; }
  // Room for the next receive, made by moving what is left to the front or growing.
  boost::asio::mutable_buffer space();
  void commit(std::size_t bytes);
  // Back to the first size when empty (the buffer grows again while the peer keeps
  // it full).
  void shrink_if_empty();

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// The connection's state; it stays where it is when the stream is moved, so that
// operations in progress may keep a pointer to it.
//
// guard_ covers the SSL object and the records on their way out (output_, sending_ and
// who sends them). Everything else belongs to the executor. The input buffer is read
// by OpenSSL only within the executor's own steps: the BIO refuses to read while
// another thread writes.
class Core {
  struct Adopt {};

 public:
  Core(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context);
  // Takes over `from`'s TLS state with `socket` (see moved_to).
  Core(Adopt, boost::asio::ip::tcp::socket socket, Core& from);
  // The same connection with its socket on another executor; null when the socket
  // cannot be moved (it is closed then). No operation may be in progress.
  std::unique_ptr<Core> moved_to(const boost::asio::any_io_executor& executor);

  boost::beast::tcp_stream tcp;
  // Wakes a writer that waits while another sender holds the sending side.
  boost::asio::steady_timer sent;
  bool eof = false;      // the socket said end of stream
  bool drained = false;  // the last receive took all the socket held
  error_code failure;    // of the last step that Failed

  void set_role(boost::asio::ssl::stream_base::handshake_type type);

  // OpenSSL's steps. Each leaves the records it made in the output.
  Step handshake();
  Step decrypt(std::uint8_t* data, std::size_t size);
  // Decrypts into `into` what has come, receiving without waiting when the socket may
  // hold more (the same rule as ReadOp's).
  ReadNow read_now(std::span<std::uint8_t> into);
  // Encrypts `size` bytes; a piece smaller than a record waits in a staging buffer to
  // share one record with what follows. seal() makes the record of what waits.
  bool encrypt(const std::uint8_t* data, std::size_t size);
  bool seal();
  // Encrypts `head` and `body` as one message in a single step, so that no other
  // write's records come between its own; fails with net::error::shut_down after
  // stop_messages. A `last` message stops messages in the same step.
  bool encrypt_message(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body,
                       bool last = false);
  // Sends close_notify; Done once the peer's has come too.
  Step close();

  // Receives what the socket holds without waiting. The end of the stream counts as
  // Yes, with eof set: the caller goes on as when bytes came (OpenSSL then tells).
  Ready receive_now(error_code& ec);
  // Room for a receive that waits for the peer. A connection that waits gives back
  // the large buffers it grew while it was busy.
  boost::asio::mutable_buffer wait_space();
  void received(std::size_t bytes) { input_.commit(bytes); }
  // Received bytes that OpenSSL has not taken yet (a part of a record).
  bool input_pending() const { return input_.size() > 0; }
  // Takes the outcome of an asynchronous receive: the bytes, or the end of the stream;
  // false when the receive failed otherwise (ec says how).
  bool take_received(const error_code& ec, std::size_t bytes) {
    if (ec == boost::asio::error::eof) {
      eof = true;
    } else if (ec) {
      return false;
    } else {
      drained = bytes < waited_room_;
      received(bytes);
    }
    return true;
  }

  // Records wait and nobody is sending.
  bool can_send_now();
  // Sends the records made so far without waiting. WouldBlock leaves the rest to an
  // asynchronous send of start_send() (the sending side stays held until send_done).
  Sent send_now(error_code& ec);
  boost::asio::const_buffer start_send();
  void send_done();

  // Called from any thread. When the SSL object is free at this moment and no record
  // waits or is being sent, encrypts `head` and `body` as the next bytes of the stream
  // and sends them without waiting; what the socket does not take waits for the
  // executor's next send, ahead of anything made meanwhile. Refused (taken false) when
  // any of that does not hold, or after stop_messages.
  InlineWrite write_inline(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body);
  // On the executor: as encrypt_message, then sent without waiting when nothing else is
  // on its way out; what the socket does not take waits for the next send (call_owner).
  // Refused (taken false, nothing made) when records wait or are being sent, or after
  // stop_messages.
  InlineWrite write_message_now(std::span<const std::uint8_t> head,
                                std::span<const std::uint8_t> body);
  // No message (write_inline, encrypt_message) from now on: the connection is closing.
  void stop_messages();
  // On the executor: wakes the operations that waited for an inline write.
  void wake_writers();

 private:
  friend struct BioAccess;

  Step decrypt_locked(std::uint8_t* data, std::size_t size);
  bool encrypt_locked(const std::uint8_t* data, std::size_t size);
  bool seal_locked();
  bool seal_records(const std::uint8_t* data, std::size_t size);
  bool encrypt_message_locked(std::span<const std::uint8_t> head,
                              std::span<const std::uint8_t> body);
  // Sends the records just made without waiting, with the sending side taken by the
  // caller; a rest the socket did not take is left where it is for the executor's next
  // send (SendSide::Left). `lock` holds guard_.
  InlineWrite send_made(std::unique_lock<std::mutex>& lock);

  std::mutex guard_;
  std::unique_ptr<SSL, SslFree> ssl_;
  int fd_ = -1;  // the socket's descriptor, for inline sends; closed only with the core
  InputBuffer input_;
  std::size_t waited_room_ = 0;        // of the receive that waits
  std::vector<std::uint8_t> output_;   // records made and not yet taken by a sender
  std::vector<std::uint8_t> sending_;  // records the holder of the sending side sends
  std::size_t sending_sent_ = 0;       // of sending_
  SendSide side_ = SendSide::Free;
  bool owner_waits_ = false;  // an operation waits for an inline write to finish
  bool inline_writing_ = false;
  bool messages_stopped_ = false;
  std::vector<std::uint8_t> stage_;
};

// Plaintext one write takes at most.
inline constexpr std::size_t kMaxWrite = 256 * 1024;

template <class Buffers>
std::size_t total_size(const Buffers& buffers) {
  std::size_t total = 0;
  for (auto piece : boost::beast::buffers_range_ref(buffers)) total += piece.size();
  return total;
}

// Sends what the core has made, after a send in progress. Used by every operation
// that makes records: it keeps a Sender and calls resumed() when it is called back
// while the Sender's stage is not Idle. Everything the operation changes is changed
// before `self` is moved into the asynchronous step.
struct Sender {
  enum class Stage { Idle, Sending, Waiting };
  Stage stage = Stage::Idle;

  // Resumes after an asynchronous step; false with ec set when the send failed.
  bool resumed(Core& core, error_code& ec) {
    const Stage was = std::exchange(stage, Stage::Idle);
    if (was == Stage::Sending) {
      core.send_done();
      core.sent.cancel();
      return !ec;
    }
    ec = {};  // a wake-up, not a failure
    return true;
  }

  // True when everything is sent; otherwise an asynchronous step was started (or ec
  // set) and the operation waits for it.
  template <class Self>
  bool send(Core& core, Self& self, error_code& ec, bool& waited) {
    switch (core.send_now(ec)) {
      case Sent::All:
        return true;
      case Sent::Failed:
        return false;
      case Sent::Busy:
        ec = {};
        stage = Stage::Waiting;
        waited = true;
        core.sent.expires_at(boost::asio::steady_timer::time_point::max());
        core.sent.async_wait(std::move(self));
        return false;
      case Sent::WouldBlock:
        break;
    }
    ec = {};
    stage = Stage::Sending;
    waited = true;
    boost::asio::async_write(core.tcp, core.start_send(), std::move(self));
    return false;
  }
};

// Completes an operation: at once when it already waited for something, else posted
// (a handler never runs inside the call that started its operation).
template <class Result>
struct Finisher {
  bool waited = false;
  bool posted = false;
  tls_detail::error_code ec;
  Result result{};

  template <class Self>
  void finish(Self& self, tls_detail::error_code error, Result value) {
    if (waited) return complete(self, error, value);
    ec = error;
    result = value;
    posted = true;
    boost::asio::post(std::move(self));
  }

  template <class Self>
  void complete(Self& self, tls_detail::error_code error, Result value) {
    if constexpr (std::is_same_v<Result, std::size_t>) {
      self.complete(error, value);
    } else {
      self.complete(error);
    }
  }
};

struct NoValue {};

template <class MutableBuffers>
class ReadOp {
 public:
  ReadOp(Core& core, const MutableBuffers& buffers) : core_(core), buffers_(buffers) {}

  template <class Self>
  void operator()(Self& self, error_code ec = {}, std::size_t received = 0) {
    if (done_.posted) return done_.complete(self, done_.ec, done_.result);
    if (receiving_) {
      receiving_ = false;
      if (!core_.take_received(ec, received)) return done_.finish(self, ec, total_);
    } else if (sender_.stage != Sender::Stage::Idle) {
      if (!sender_.resumed(core_, ec)) return done_.finish(self, ec, total_);
    }
    while (true) {
      const Outcome outcome = fill();
      // Records OpenSSL made while reading (an alert) go out before the answer.
      if (core_.can_send_now()) {
        error_code ignored;
        if (!sender_.send(core_, self, ignored, done_.waited) &&
            sender_.stage != Sender::Stage::Idle) {
          return;
        }
      }
      switch (outcome) {
        case Outcome::Done:
          return done_.finish(self, {}, total_);
        case Outcome::Closed:
          return done_.finish(self, total_ > 0 ? error_code{} : boost::asio::error::eof, total_);
        case Outcome::Failed:
          return done_.finish(self, total_ > 0 ? error_code{} : core_.failure, total_);
        case Outcome::NeedInput:
          break;
      }
      if (core_.eof) {
        return done_.finish(
            self, total_ > 0 ? error_code{} : error_code(boost::asio::ssl::error::stream_truncated),
            total_);
      }
      // A socket that the last receive emptied, leaving no part of a record behind, is
      // not tried again in vain: the peer sent whole records and has likely paused. The
      // read answers with what it has, or waits (the reactor tries the socket first
      // when bytes may have come since). A part of a record means the rest is on its way.
      if (!core_.drained || core_.input_pending()) {
        error_code failed;
        switch (core_.receive_now(failed)) {
          case Ready::Yes:
            continue;
          case Ready::Failed:
            return done_.finish(self, total_ > 0 ? error_code{} : failed, total_);
          case Ready::WouldBlock:
            break;
        }
      }
      if (total_ > 0) return done_.finish(self, {}, total_);
      receiving_ = true;
      done_.waited = true;
      return core_.tcp.async_read_some(core_.wait_space(), std::move(self));
    }
  }

 private:
  // Decrypts into the buffers past what they already hold.
  Outcome fill() {
    std::size_t skip = total_;
    for (auto piece : boost::beast::buffers_range_ref(buffers_)) {
      if (skip >= piece.size()) {
        skip -= piece.size();
        continue;
      }
      const Step step =
          core_.decrypt(static_cast<std::uint8_t*>(piece.data()) + skip, piece.size() - skip);
      skip = 0;
      total_ += step.bytes;
      if (step.outcome != Outcome::Done) return step.outcome;
    }
    return Outcome::Done;
  }

  Core& core_;
  MutableBuffers buffers_;
  std::size_t total_ = 0;
  bool receiving_ = false;
  Sender sender_;
  Finisher<std::size_t> done_;
};

// Makes the records of a write (`Records::make`, false on a TLS failure), then sends
// them together with any that wait. `Records::Result` is what the write answers.
template <class Records>
class SendRecordsOp {
 public:
  SendRecordsOp(Core& core, Records records) : core_(core), records_(std::move(records)) {}

  template <class Self>
  void operator()(Self& self, error_code ec = {}, std::size_t = 0) {
    if (done_.posted) return done_.complete(self, done_.ec, done_.result);
    if (sender_.stage == Sender::Stage::Idle) {
      if (!records_.make(core_)) return done_.finish(self, core_.failure, {});
    } else if (!sender_.resumed(core_, ec)) {
      return done_.finish(self, ec, {});
    }
    if (!sender_.send(core_, self, ec, done_.waited)) {
      if (ec) return done_.finish(self, ec, {});
      return;
    }
    done_.finish(self, {}, records_.result());
  }

 private:
  Core& core_;
  Records records_;
  Sender sender_;
  Finisher<typename Records::Result> done_;
};

// Up to kMaxWrite bytes of the buffers; answers how many were taken.
template <class ConstBuffers>
class BufferRecords {
 public:
  using Result = std::size_t;

  explicit BufferRecords(const ConstBuffers& buffers) : buffers_(buffers) {}

  bool make(Core& core) {
    for (auto piece : boost::beast::buffers_range_ref(buffers_)) {
      const std::size_t take = std::min(piece.size(), kMaxWrite - taken_);
      if (!core.encrypt(static_cast<const std::uint8_t*>(piece.data()), take)) return false;
      taken_ += take;
      if (taken_ == kMaxWrite) break;
    }
    return core.seal();
  }
  Result result() const { return taken_; }

 private:
  ConstBuffers buffers_;
  std::size_t taken_ = 0;
};

// Nothing new: only the records that wait (those an inline write left).
struct NoRecords {
  using Result = NoValue;
  bool make(Core& /*core*/) { return true; }
  Result result() const { return {}; }
};

// One message whole: its head and body are encrypted in one step (whatever their size).
class MessageRecords {
 public:
  using Result = NoValue;
  // The longest head a message may have.
  static constexpr std::size_t kHeadMost = 16;

  MessageRecords(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body, bool last)
      : head_size_(std::min(head.size(), kHeadMost)), body_(body), last_(last) {
    std::copy_n(head.begin(), head_size_, head_.begin());
  }

  bool make(Core& core) { return core.encrypt_message({head_.data(), head_size_}, body_, last_); }
  Result result() const { return {}; }

 private:
  std::array<std::uint8_t, kHeadMost> head_{};
  std::size_t head_size_;
  std::span<const std::uint8_t> body_;
  bool last_;
};

// The handshake and the close exchange: run an OpenSSL step, send what it made, read
// when it needs input, until it is done.
template <Step (Core::*Run)()>
class ExchangeOp {
 public:
  explicit ExchangeOp(Core& core) : core_(core) {}

  template <class Self>
  void operator()(Self& self, error_code ec = {}, std::size_t received = 0) {
    if (done_.posted) return done_.complete(self, done_.ec, done_.result);
    if (receiving_) {
      receiving_ = false;
      if (!core_.take_received(ec, received)) return done_.finish(self, ec, {});
    } else if (sender_.stage != Sender::Stage::Idle) {
      if (!sender_.resumed(core_, ec)) return done_.finish(self, ec, {});
      if (!after_step(self)) return;
    }
    while (true) {
      last_ = (core_.*Run)();
      error_code failed;
      if (!sender_.send(core_, self, failed, done_.waited)) {
        if (failed) return done_.finish(self, failed, {});
        return;
      }
      if (!after_step(self)) return;
    }
  }

 private:
  // Acts on the step's outcome once its records are sent; true to run the step again.
  template <class Self>
  bool after_step(Self& self) {
    switch (last_.outcome) {
      case Outcome::Done:
        done_.finish(self, {}, {});
        return false;
      case Outcome::Closed:
        done_.finish(self, boost::asio::error::eof, {});
        return false;
      case Outcome::Failed:
        done_.finish(self, core_.failure, {});
        return false;
      case Outcome::NeedInput:
        break;
    }
    if (core_.eof) {
      done_.finish(self, boost::asio::error::eof, {});
      return false;
    }
    error_code failed;
    switch (core_.receive_now(failed)) {
      case Ready::Yes:
        return true;
      case Ready::Failed:
        done_.finish(self, failed, {});
        return false;
      case Ready::WouldBlock:
        break;
    }
    receiving_ = true;
    done_.waited = true;
    core_.tcp.async_read_some(core_.wait_space(), std::move(self));
    return false;
  }

  Core& core_;
  Step last_;
  bool receiving_ = false;
  Sender sender_;
  Finisher<NoValue> done_;
};

}  // namespace tls_detail

class TlsStream {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;
  using error_code = boost::system::error_code;

  TlsStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context)
      : core_(std::make_unique<tls_detail::Core>(std::move(socket), context)) {}

  executor_type get_executor() { return core_->tcp.get_executor(); }
  next_layer_type& next_layer() { return core_->tcp; }

  // Moves the connection to another executor (another thread's io_context) while no
  // operation is in progress; false when that failed and the connection is closed.
  bool move_to(const boost::asio::any_io_executor& executor) {
    auto moved = core_->moved_to(executor);
    if (!moved) return false;
    core_ = std::move(moved);
    return true;
  }

  template <class Handler>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Handler&& handler) {
    core_->set_role(type);
    return boost::asio::async_compose<Handler, void(error_code)>(
        tls_detail::ExchangeOp<&tls_detail::Core::handshake>(*core_), handler, core_->tcp);
  }

  // Sends close_notify and waits for the peer's; net::error::eof when the peer ends
  // the connection instead.
  template <class Handler>
  auto async_shutdown(Handler&& handler) {
    return boost::asio::async_compose<Handler, void(error_code)>(
        tls_detail::ExchangeOp<&tls_detail::Core::close>(*core_), handler, core_->tcp);
  }

  // Decrypts into `into` what has come, without waiting and without a handler: what
  // the read took, and whether the buffer is full (Done), nothing more comes without
  // waiting (NeedInput: async_read_some waits), the peer sent close_notify (Closed) or
  // the connection failed (Failed). Bytes are given before the end that follows them.
  // A read like async_read_some: on the executor, never while another read is in
  // progress.
  tls_detail::ReadNow read_now(std::span<std::uint8_t> into) { return core_->read_now(into); }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return boost::asio::async_compose<Handler, void(error_code, std::size_t)>(
        tls_detail::ReadOp<MutableBuffers>(*core_, buffers), handler, core_->tcp);
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return boost::asio::async_compose<Handler, void(error_code, std::size_t)>(
        tls_detail::SendRecordsOp(*core_, tls_detail::BufferRecords<ConstBuffers>(buffers)),
        handler, core_->tcp);
  }

  // The one call another thread may make while the stream is in use: writes `head`
  // then `body` as the next bytes of the stream when nothing else is on its way out
  // and the SSL object is free at this moment (see Core::write_inline). The caller
  // must keep the stream alive during the call and must not write through
  // async_write_some meanwhile; when call_owner is set it has wake_writers and
  // async_flush run on the executor.
  tls_detail::InlineWrite try_write_inline(std::span<const std::uint8_t> head,
                                           std::span<const std::uint8_t> body) {
    return core_->write_inline(head, body);
  }
  // Writes `head` (at most MessageRecords::kHeadMost bytes) and `body` as one piece of the
  // stream: their records are made in one step, so a write of another operation
  // meanwhile (allowed, unlike with async_write_some) goes before or after them, never
  // between. The records are made before the call returns: `head` and `body` need not
  // outlive it. Fails with net::error::shut_down after stop_messages.
  template <class Handler>
  auto async_write_message(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body,
                           Handler&& handler) {
    return boost::asio::async_compose<Handler, void(error_code)>(
        tls_detail::SendRecordsOp(*core_, tls_detail::MessageRecords(head, body, false)), handler,
        core_->tcp);
  }
  // The message after which no other may follow (a closing frame): as async_write_message,
  // and messages are stopped in the same step, so that no write of another thread comes
  // between the two.
  template <class Handler>
  auto async_write_last_message(std::span<const std::uint8_t> head,
                                std::span<const std::uint8_t> body, Handler&& handler) {
    return boost::asio::async_compose<Handler, void(error_code)>(
        tls_detail::SendRecordsOp(*core_, tls_detail::MessageRecords(head, body, true)), handler,
        core_->tcp);
  }
  // On the executor: writes `head` and `body` as one message when the stream can send
  // them at once (see Core::write_message_now); no handler runs. When call_owner is set,
  // wake_writers and async_flush send the rest.
  tls_detail::InlineWrite write_message_now(std::span<const std::uint8_t> head,
                                            std::span<const std::uint8_t> body) {
    return core_->write_message_now(head, body);
  }
  // Refuses messages (inline or not) from now on.
  void stop_messages() { core_->stop_messages(); }
  // On the executor, after an inline write that asked for it.
  void wake_writers() { core_->wake_writers(); }
  template <class Handler>
  auto async_flush(Handler&& handler) {
    return boost::asio::async_compose<Handler, void(error_code)>(
        tls_detail::SendRecordsOp(*core_, tls_detail::NoRecords{}), handler, core_->tcp);
  }

 private:
  std::unique_ptr<tls_detail::Core> core_;
};

// How a WebSocket stream over TLS ends its connection: the close_notify exchange.
template <class Handler>
void async_teardown(boost::beast::role_type, TlsStream& stream, Handler&& handler) {
  stream.async_shutdown(std::forward<Handler>(handler));
}

}  // namespace ty::server
