// OpenSSL's side of TlsStream: the SSL object reads records from the input buffer and
// writes them to the output buffer through a BIO of our own.
#include <utility>

#include "tls_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace ty::server::tls_detail {
namespace {

namespace net = boost::asio;

// The largest plaintext of one TLS record.
constexpr std::size_t kRecord = 16 * 1024;
// The input buffer: enough for a record and its overhead at first, grown while
// receives fill it up to this size.
constexpr std::size_t kInputFirst = 20 * 1024;
constexpr std::size_t kInputMost = 320 * 1024;
// Output buffers larger than this are given back while the connection waits.
constexpr std::size_t kOutputKept = 32 * 1024;

void give_back(std::vector<std::uint8_t>& buffer) {
  if (buffer.empty() && buffer.capacity() > kOutputKept) std::vector<std::uint8_t>().swap(buffer);
}

// Empties this thread's OpenSSL error queue before a TLS call, so that what the call
// reports afterwards is its own. Clearing visits every slot of the queue even when it is
// empty; with the several TLS calls a small relay frame takes, that was a sixth of the
// relay's instructions per frame. An empty queue is only looked at.
void clear_tls_errors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

error_code tls_failure() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return net::ssl::error::stream_truncated;
  return {static_cast<int>(code), net::error::get_ssl_category()};
}

}  // namespace

// The BIO between the SSL object and the core's buffers; OpenSSL calls it with the
// core's guard held.
struct BioAccess {
  static int read(BIO* bio, char* out, int size) {
    auto* core = static_cast<Core*>(BIO_get_data(bio));
    auto& input = core->input_;
    BIO_clear_retry_flags(bio);
    // The input buffer is the executor's: another thread's write does not read it (a
    // server's writes never need input; renegotiation by the client is refused).
    if (core->inline_writing_ || input.size() == 0) {
      BIO_set_retry_read(bio);
      return -1;
    }
    const std::size_t bytes = std::min(input.size(), static_cast<std::size_t>(size));
    std::memcpy(out, input.data(), bytes);
    input.consume(bytes);
    return static_cast<int>(bytes);
  }

  static int write(BIO* bio, const char* data, int size) {
    auto& output = static_cast<Core*>(BIO_get_data(bio))->output_;
    BIO_clear_retry_flags(bio);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    output.insert(output.end(), bytes, bytes + size);
    return size;
  }

  static long control(BIO* bio, int command, long, void*) {
    const auto* core = static_cast<const Core*>(BIO_get_data(bio));
    switch (command) {
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_PENDING:
        return core->inline_writing_ ? 0 : static_cast<long>(core->input_.size());
      case BIO_CTRL_WPENDING:
        return static_cast<long>(core->output_.size());
      default:
        return 0;
    }
  }

  static int create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }

  // Made once and never changed.
  static const BIO_METHOD* method() {
    static const BIO_METHOD* const made = [] {
      BIO_METHOD* bio = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls buffers");
      BIO_meth_set_read(bio, &BioAccess::read);
      BIO_meth_set_write(bio, &BioAccess::write);
      BIO_meth_set_ctrl(bio, &BioAccess::control);
      BIO_meth_set_create(bio, &BioAccess::create);
      return bio;
    }();
    return made;
  }
};

net::mutable_buffer InputBuffer::space() {
  if (begin_ == end_) begin_ = end_ = 0;
  if (capacity_ == 0) {
    data_ = std::make_unique_for_overwrite<std::uint8_t[]>(kInputFirst);
    capacity_ = kInputFirst;
  }
  if (end_ == capacity_) {
    if (begin_ > 0) {
      std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    } else {
      // OpenSSL takes every byte it is offered, so this is not expected; growing
      // keeps a receive from ever getting no room.
      auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(capacity_ * 2);
      std::memcpy(grown.get(), data_.get(), end_);
      data_ = std::move(grown);
      capacity_ *= 2;
    }
  }
  return {data_.get() + end_, capacity_ - end_};
}

void InputBuffer::commit(std::size_t bytes) {
  end_ += bytes;
  // A receive that filled the room: the peer sends faster than the buffer takes.
  if (end_ == capacity_ && capacity_ < kInputMost) {
    auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(capacity_ * 2);
    std::memcpy(grown.get(), data_.get() + begin_, end_ - begin_);
    data_ = std::move(grown);
    end_ -= begin_;
    begin_ = 0;
    capacity_ *= 2;
  }
}

void InputBuffer::shrink_if_empty() {
  if (begin_ != end_ || capacity_ <= kInputFirst) return;
  data_.reset();
  capacity_ = begin_ = end_ = 0;
}

Core::Core(net::ip::tcp::socket socket, net::ssl::context& context)
    : tcp(std::move(socket)),
      sent(tcp.get_executor()),
      ssl_(SSL_new(context.native_handle())),
      fd_(tcp.socket().native_handle()) {
  if (!ssl_) throw std::runtime_error("tls: no SSL object");
  BIO* bio = BIO_new(BioAccess::method());
  if (bio == nullptr) throw std::runtime_error("tls: no BIO");
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_.get(), bio, bio);
  // Reads and writes are tried at once and wait asynchronously only when the socket
  // is not ready.
  tcp.socket().non_blocking(true);
}

Core::Core(Adopt, net::ip::tcp::socket socket, Core& from)
    : tcp(std::move(socket)),
      sent(tcp.get_executor()),
      eof(from.eof),
      ssl_(std::move(from.ssl_)),
      fd_(tcp.socket().native_handle()),
      input_(std::move(from.input_)),
      output_(std::move(from.output_)),
      sending_(std::move(from.sending_)),
      sending_sent_(from.sending_sent_),
      side_(from.side_),
      stage_(std::move(from.stage_)) {
  BIO_set_data(SSL_get_rbio(ssl_.get()), this);
  tcp.socket().non_blocking(true);
}

std::unique_ptr<Core> Core::moved_to(const net::any_io_executor& executor) {
  error_code ec;
  auto& old = tcp.socket();
  const auto protocol = old.local_endpoint(ec).protocol();
  if (ec) {
    old.close(ec);
    return nullptr;
  }
  const auto handle = old.release(ec);
  if (ec) {
    old.close(ec);
    return nullptr;
  }
  net::ip::tcp::socket socket(executor);
  socket.assign(protocol, handle, ec);
  if (ec) {
    ::close(handle);
    return nullptr;
  }
  return std::make_unique<Core>(Adopt{}, std::move(socket), *this);
}

void Core::set_role(net::ssl::stream_base::handshake_type type) {
  if (type == net::ssl::stream_base::server) {
    SSL_set_accept_state(ssl_.get());
  } else {
    SSL_set_connect_state(ssl_.get());
  }
}

Step Core::handshake() {
  std::lock_guard lock(guard_);
  clear_tls_errors();
  const int result = SSL_do_handshake(ssl_.get());
  if (result == 1) return {0, Outcome::Done};
  switch (SSL_get_error(ssl_.get(), result)) {
    case SSL_ERROR_WANT_READ:
      return {0, Outcome::NeedInput};
    case SSL_ERROR_ZERO_RETURN:
      return {0, Outcome::Closed};
    default:
      failure = tls_failure();
      return {0, Outcome::Failed};
  }
}

Step Core::decrypt(std::uint8_t* data, std::size_t size) {
  std::lock_guard lock(guard_);
  return decrypt_locked(data, size);
}

Step Core::decrypt_locked(std::uint8_t* data, std::size_t size) {
  // A read that succeeds leaves the error queue empty, and a failure ends the loop, so
  // one clearing serves every record of the call.
  clear_tls_errors();
  std::size_t got = 0;
  while (got < size) {
    const int result = SSL_read(ssl_.get(), data + got,
                                static_cast<int>(std::min<std::size_t>(size - got, INT_MAX)));
    if (result > 0) {
      got += static_cast<std::size_t>(result);
      continue;
    }
    switch (SSL_get_error(ssl_.get(), result)) {
      case SSL_ERROR_WANT_READ:
        return {got, Outcome::NeedInput};
      case SSL_ERROR_ZERO_RETURN:
        return {got, Outcome::Closed};
      default:
        failure = tls_failure();
        return {got, Outcome::Failed};
    }
  }
  return {got, Outcome::Done};
}

ReadNow Core::read_now(std::span<std::uint8_t> into) {
  ReadNow result;
  while (true) {
    {
      std::lock_guard lock(guard_);
      const Step step = decrypt_locked(into.data() + result.bytes, into.size() - result.bytes);
      result.bytes += step.bytes;
      result.outcome = step.outcome;
      if (step.outcome == Outcome::Failed) result.error = failure;
      result.records_wait = !output_.empty();
    }
    if (result.outcome != Outcome::NeedInput) return result;
    if (eof) {
      result.outcome = Outcome::Failed;
      result.error = net::ssl::error::stream_truncated;
      return result;
    }
    // As in ReadOp: a socket that the last receive emptied, leaving no part of a record
    // behind, is not tried again in vain.
    if (drained && !input_pending()) return result;
    error_code failed;
    switch (receive_now(failed)) {
      case Ready::Yes:
        continue;
      case Ready::Failed:
        result.outcome = Outcome::Failed;
        result.error = failed;
        return result;
      case Ready::WouldBlock:
        return result;
    }
  }
}

bool Core::seal_records(const std::uint8_t* data, std::size_t size) {
  clear_tls_errors();
  if (SSL_write(ssl_.get(), data, static_cast<int>(size)) == static_cast<int>(size)) return true;
  failure = tls_failure();
  return false;
}

bool Core::encrypt(const std::uint8_t* data, std::size_t size) {
  std::lock_guard lock(guard_);
  return encrypt_locked(data, size);
}

bool Core::encrypt_locked(const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    if (stage_.empty() && size >= kRecord) {
      // Whole records straight from the caller's buffer.
      const std::size_t whole = size / kRecord * kRecord;
      if (!seal_records(data, whole)) return false;
      data += whole;
      size -= whole;
      continue;
    }
    const std::size_t take = std::min(size, kRecord - stage_.size());
    stage_.insert(stage_.end(), data, data + take);
    data += take;
    size -= take;
    if (stage_.size() == kRecord) {
      if (!seal_records(stage_.data(), stage_.size())) return false;
      stage_.clear();
    }
  }
  return true;
}

bool Core::seal() {
  std::lock_guard lock(guard_);
  return seal_locked();
}

bool Core::seal_locked() {
  if (stage_.empty()) return true;
  const bool sealed = seal_records(stage_.data(), stage_.size());
  stage_.clear();
  return sealed;
}

bool Core::encrypt_message(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body,
                           bool last) {
  std::lock_guard lock(guard_);
  if (messages_stopped_) {
    failure = net::error::shut_down;
    return false;
  }
  messages_stopped_ = last;
  return encrypt_message_locked(head, body);
}

bool Core::encrypt_message_locked(std::span<const std::uint8_t> head,
                                  std::span<const std::uint8_t> body) {
  // The head and the body's first size % kRecord bytes make the first record, so that
  // the rest goes in whole records straight from the body. With the whole records first,
  // the head would stand before the body's first record, which then had to be copied to
  // join it; the records are as many either way.
  const std::size_t front = body.size() % kRecord;
  return encrypt_locked(head.data(), head.size()) && encrypt_locked(body.data(), front) &&
         seal_locked() && encrypt_locked(body.data() + front, body.size() - front) && seal_locked();
}

Step Core::close() {
  std::lock_guard lock(guard_);
  if ((SSL_get_shutdown(ssl_.get()) & SSL_SENT_SHUTDOWN) == 0) {
    clear_tls_errors();
    if (SSL_shutdown(ssl_.get()) < 0) {
      failure = tls_failure();
      return {0, Outcome::Failed};
    }
  }
  // Application data still on its way is read and dropped until the peer's close_notify.
  std::uint8_t dropped[4096];
  while ((SSL_get_shutdown(ssl_.get()) & SSL_RECEIVED_SHUTDOWN) == 0) {
    const Step step = decrypt_locked(dropped, sizeof dropped);
    if (step.outcome == Outcome::Closed) break;
    if (step.outcome != Outcome::Done) return {0, step.outcome};
  }
  return {0, Outcome::Done};
}

Ready Core::receive_now(error_code& ec) {
  const net::mutable_buffer room = input_.space();
  const std::size_t got = tcp.socket().read_some(room, ec);
  if (ec == net::error::would_block || ec == net::error::try_again) {
    drained = true;
    return Ready::WouldBlock;
  }
  if (ec == net::error::eof) {
    ec = {};
    eof = true;
    return Ready::Yes;
  }
  if (ec) return Ready::Failed;
  drained = got < room.size();
  input_.commit(got);
  return Ready::Yes;
}

net::mutable_buffer Core::wait_space() {
  input_.shrink_if_empty();
  std::lock_guard lock(guard_);
  if (side_ == SendSide::Free) {
    give_back(output_);
    give_back(sending_);
  }
  const net::mutable_buffer room = input_.space();
  waited_room_ = room.size();
  return room;
}

bool Core::can_send_now() {
  std::lock_guard lock(guard_);
  return !output_.empty() && side_ == SendSide::Free;
}

Sent Core::send_now(error_code& ec) {
  while (true) {
    {
      std::lock_guard lock(guard_);
      if (side_ == SendSide::Left) {
        // The rest of a send made at once goes first, from where it stopped.
        side_ = SendSide::Here;
      } else {
        if (output_.empty()) return Sent::All;
        if (side_ != SendSide::Free) {
          if (side_ == SendSide::Inline) owner_waits_ = true;
          return Sent::Busy;
        }
        sending_.swap(output_);  // sending_ is empty while the side is free
        sending_sent_ = 0;
        side_ = SendSide::Here;
      }
    }
    while (sending_sent_ < sending_.size()) {
      const std::size_t sent_now = tcp.socket().write_some(
          net::buffer(sending_.data() + sending_sent_, sending_.size() - sending_sent_), ec);
      if (ec == net::error::would_block || ec == net::error::try_again) {
        std::lock_guard lock(guard_);
        side_ = SendSide::Async;
        return Sent::WouldBlock;
      }
      if (ec) {
        send_done();
        return Sent::Failed;
      }
      sending_sent_ += sent_now;
    }
    send_done();
  }
}

net::const_buffer Core::start_send() {
  return net::buffer(sending_.data() + sending_sent_, sending_.size() - sending_sent_);
}

void Core::send_done() {
  std::lock_guard lock(guard_);
  sending_.clear();
  sending_sent_ = 0;
  side_ = SendSide::Free;
}

InlineWrite Core::write_inline(std::span<const std::uint8_t> head,
                               std::span<const std::uint8_t> body) {
  std::unique_lock lock(guard_, std::try_to_lock);
  if (!lock.owns_lock() || messages_stopped_ || side_ != SendSide::Free || !output_.empty() ||
      !stage_.empty() || SSL_is_init_finished(ssl_.get()) != 1 ||
      SSL_get_shutdown(ssl_.get()) != 0) {
    return {};
  }
  inline_writing_ = true;
  stage_.insert(stage_.end(), head.begin(), head.end());
  stage_.insert(stage_.end(), body.begin(), body.end());
  clear_tls_errors();
  const int count = static_cast<int>(stage_.size());
  const bool sealed = SSL_write(ssl_.get(), stage_.data(), count) == count;
  stage_.clear();
  inline_writing_ = false;
  if (!sealed) {
    // The executor's next write meets the same failure.
    ERR_clear_error();
    return {false, !output_.empty()};
  }
  return send_made(lock);
}

InlineWrite Core::write_message_now(std::span<const std::uint8_t> head,
                                    std::span<const std::uint8_t> body) {
  std::unique_lock lock(guard_);
  if (messages_stopped_ || side_ != SendSide::Free || !output_.empty() || !stage_.empty()) {
    return {};
  }
  if (!encrypt_message_locked(head, body)) {
    // The records made so far go out with the next send, which meets the failure.
    return {false, !output_.empty()};
  }
  return send_made(lock);
}

InlineWrite Core::send_made(std::unique_lock<std::mutex>& lock) {
  sending_.swap(output_);
  sending_sent_ = 0;
  side_ = SendSide::Inline;
  lock.unlock();

  // The socket stays open while the core lives (the connection is only shut down
  // before), so the descriptor is this connection's.
  while (sending_sent_ < sending_.size()) {
    const ssize_t sent_now = ::send(fd_, sending_.data() + sending_sent_,
                                    sending_.size() - sending_sent_, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent_now > 0) {
      sending_sent_ += static_cast<std::size_t>(sent_now);
    } else if (sent_now < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // full or failed: the executor's send sends the rest or meets the failure
    }
  }

  lock.lock();
  if (sending_sent_ < sending_.size()) {
    // The rest stays where it is, without a copy: the executor's next send takes it
    // ahead of whatever was made meanwhile.
    side_ = SendSide::Left;
    return {true, true};
  }
  sending_.clear();
  sending_sent_ = 0;
  side_ = SendSide::Free;
  return {true, owner_waits_ || !output_.empty()};
}

void Core::stop_messages() {
  std::lock_guard lock(guard_);
  messages_stopped_ = true;
}

void Core::wake_writers() {
  {
    std::lock_guard lock(guard_);
    owner_waits_ = false;
  }
  sent.cancel();
}

}  // namespace ty::server::tls_detail
