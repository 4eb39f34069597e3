// The WebSocket relay link. This is the only translation unit of the library
// that includes Boost.Beast.
#include <utility>

#include "ty/transport/ws_link.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "ty/core/logging/log.hpp"
#include "ty/core/thread_name.hpp"
#include "ty/networking/loopback.hpp"
#include "ty/protocol/relay_frames.hpp"

namespace ty::transport {

// What the caller's WsLink and the link thread share. The thread owns the
// connection; the caller sees only these queues and the set-up result.
struct WsShared {
  // Guards all the other fields, `wake` included. It is held only for short steps on the queues
  // and flags, not during network operations.
  std::mutex mutex;
  // Also signals new frames in `incoming`. Waiters look for different things, so changes are
  // announced with notify_all and each waiter checks its own condition.
  std::condition_variable changed;  // room in `outgoing`, the link's end, or the set-up result
  // Encoded frames, appended by ws_link_send up to kWsOutgoingCapacity and taken one at a time by
  // pump.
  std::deque<std::vector<std::uint8_t>> outgoing;
  // Decoded frames, added by deliver up to kWsIncomingCapacity and removed by ws_link_try_recv.
  std::deque<ty::protocol::ReceivedData> incoming;
  bool caller_gone = false;  // the WsLink was dropped, or connect_ws_relay gave up
  bool link_ended = false;   // the link thread's conversation is over
  bool setup_reported = false;
  // Has meaning only once setup_reported is true; empty then means that the link is up.
  std::optional<std::string> setup_error;
  // Set while the link thread runs: schedules a look at the queues on it.
  std::function<void()> wake;
};

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr std::string_view kLogTarget = "ty_relay::ws_sync";

struct WsUrl {
  bool secure = false;
  std::string host;  // without brackets
  std::string port;
  // The authority as written in the URL, with brackets and port, for the Host header; `host` is
  // the bare form for the resolver and TLS.
  std::string host_header;
  std::string target;
};

enum class WsUrlError : std::uint8_t { NotWebSocket, NoHost, BadIpv6, BadAddress };

std::string to_text(WsUrlError error) {
  switch (error) {
    case WsUrlError::NotWebSocket:
      return "ws:// ya da wss:// adresi değil";
    case WsUrlError::NoHost:
      return "adreste sunucu yok";
    case WsUrlError::BadIpv6:
      return "geçersiz IPv6 adresi";
    case WsUrlError::BadAddress:
      return "geçersiz adres";
  }
  return "geçersiz adres";
}

std::expected<WsUrl, WsUrlError> parse_ws_url(std::string_view url) {
  WsUrl parsed;
  if (url.starts_with("wss://")) {
    parsed.secure = true;
    url.remove_prefix(6);
  } else if (url.starts_with("ws://")) {
    url.remove_prefix(5);
  } else {
    return std::unexpected(WsUrlError::NotWebSocket);
  }
  const auto authority_end = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, authority_end);
  std::string_view rest =
      authority_end == std::string_view::npos ? std::string_view{} : url.substr(authority_end);
  // The fragment is not part of a request, so it is cut off. Without a '#', find returns npos and
  // the text stays whole.
  rest = rest.substr(0, rest.find('#'));
  if (authority.empty()) return std::unexpected(WsUrlError::NoHost);
  parsed.host_header = std::string(authority);
  std::string_view host = authority;
  std::string_view port;
  // Bracketed hosts are handled first because the colons inside an IPv6 address must not be taken
  // for the port separator.
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(WsUrlError::BadIpv6);
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::unexpected(WsUrlError::BadAddress);
      port = authority.substr(close + 2);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::unexpected(WsUrlError::NoHost);
  parsed.host = std::string(host);
  parsed.port = port.empty() ? std::string(parsed.secure ? "443" : "80") : std::string(port);
  // The target must start with '/': nothing becomes "/", and "?a=1" becomes "/?a=1".
  parsed.target =
      rest.empty() ? "/" : (rest.front() == '?' ? "/" + std::string(rest) : std::string(rest));
  return parsed;
}

// Only the first report counts. That lets end and the exception handler report unconditionally
// without overwriting an earlier success or a more exact reason.
void report_setup(WsShared& shared, std::optional<std::string> error) {
  {
    std::lock_guard lock(shared.mutex);
    if (shared.setup_reported) return;
    shared.setup_reported = true;
    shared.setup_error = std::move(error);
  }
  shared.changed.notify_all();
}

// Marks the link ended for the caller. Runs before the I/O loop is destroyed,
// so that no caller can post to a loop that is gone.
void finish_link(WsShared& shared) {
  {
    std::lock_guard lock(shared.mutex);
    shared.link_ended = true;
    // Callers invoke `wake` while holding the same mutex, so each of them either posts before this
    // point or finds it empty.
    shared.wake = nullptr;
    // Frames not yet taken for writing are dropped, but `incoming` is kept: ws_link_try_recv hands
    // out what already arrived before it reports the end.
    shared.outgoing.clear();
  }
  shared.changed.notify_all();
}

// Runs finish_link on every way out of the scope, an exception included. It must be declared after
// the io_context so that it is destroyed first.
struct FinishOnExit {
  WsShared& shared;
  ~FinishOnExit() { finish_link(shared); }
};

std::string optional_frame_debug(const std::optional<ty::protocol::RelayFrame>& frame) {
  if (!frame) return "None";
  return "Some(" + ty::protocol::relay_frame_debug(*frame) + ")";
}

// The whole conversation of one link, on the link thread. Plain connections
// use a websocket over a TCP stream, secure ones over TLS on it.
template <class Ws>
class Conversation : public std::enable_shared_from_this<Conversation<Ws>> {
 public:
  // Selects the TLS steps at compile time; the plain stream has no TLS layer on which those calls
  // would compile.
  static constexpr bool kSecure = !std::is_same_v<Ws, websocket::stream<beast::tcp_stream>>;

  // The layer arguments go to the websocket stream's constructor: the io_context alone for a plain
  // link, the TLS context as well for a secure one.
  template <class... Layer>
  Conversation(asio::io_context& io, std::shared_ptr<WsShared> shared, WsUrl url,
               std::vector<std::uint8_t> join, WsLinkTimings timings, Layer&&... layer)
      : io_(io),
        shared_(std::move(shared)),
        url_(std::move(url)),
        join_(std::move(join)),
        timings_(timings),
        resolver_(io),
        guard_(io),
        ping_timer_(io),
        close_timer_(io),
        ws_(std::forward<Layer>(layer)...) {}

  // Kept apart from the constructor because weak_from_this and shared_from_this work only once a
  // shared_ptr owns the object.
  void start() {
    bool caller_gone = false;
    {
      std::lock_guard lock(shared_->mutex);
      // The wake-up posts instead of calling on_wake directly: it runs on a caller's thread with
      // the mutex held, and on_wake locks that mutex itself. The weak pointer avoids a cycle,
      // since the conversation owns the shared state that stores this function.
      shared_->wake = [executor = io_.get_executor(), weak = this->weak_from_this()] {
        asio::post(executor, [weak] {
          if (auto self = weak.lock()) self->on_wake();
        });
      };
      // The caller may have given up before `wake` existed and so could not use it. Reading the
      // flag under the same lock closes that gap.
      caller_gone = shared_->caller_gone;
    }
    if (caller_gone) return end();
    if constexpr (kSecure) {
      if (!networking::set_peer_host(ws_.next_layer().native_handle(), url_.host))
        return fail_setup("TLS sunucu adı ayarlanamadı");
    }
    // One limit covers name lookup, connection, TLS and websocket upgrade together; on_upgraded
    // cancels it.
    arm_guard(timings_.connect, "bağlantı zaman aşımı");
    // Each handler holds a shared_ptr to the conversation, so the object lives as long as an
    // operation is pending.
    resolver_.async_resolve(
        url_.host, url_.port,
        [self = this->shared_from_this()](error_code ec, tcp::resolver::results_type results) {
          self->on_resolved(ec, std::move(results));
        });
  }

 private:
  // Set-up ------------------------------------------------------------------

  void arm_guard(std::chrono::milliseconds limit, std::string reason) {
    guard_reason_ = std::move(reason);
    // Setting a new expiry cancels a wait still pending; its handler then gets an error code and
    // does nothing.
    guard_.expires_after(limit);
    guard_.async_wait([self = this->shared_from_this()](error_code ec) {
      // The timer may expire just as the acknowledgement arrives, leaving this handler queued
      // without an error. The running_ check keeps it from ending a link that is already up.
      if (ec || self->ended_ || self->running_) return;
      self->guard_fired_ = true;
      self->fail_setup(self->guard_reason_);
    });
  }

  // The gate at the start of each set-up step; true means the step must stop. After an end or an
  // expired guard, the error of the aborted operation is ignored because a reason was already
  // reported.
  bool setup_failed(error_code ec) {
    if (ended_) return true;
    if (guard_fired_) return true;
    if (ec) {
      fail_setup(ec.message());
      return true;
    }
    return false;
  }

  void on_resolved(error_code ec, tcp::resolver::results_type results) {
    if (setup_failed(ec)) return;
    beast::get_lowest_layer(ws_).async_connect(
        results, [self = this->shared_from_this()](error_code ec, const tcp::endpoint&) {
          self->on_connected(ec);
        });
  }

  void on_connected(error_code ec) {
    if (setup_failed(ec)) return;
    error_code ignored;
    // A failure here only affects latency, so the set-up goes on.
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ignored);
    if constexpr (kSecure) {
      ws_.next_layer().async_handshake(
          asio::ssl::stream_base::client,
          [self = this->shared_from_this()](error_code ec) { self->on_tls(ec); });
    } else {
      on_tls({});
    }
  }

  void on_tls(error_code ec) {
    if (setup_failed(ec)) return;
    // A longer message makes the read fail, which ends the link.
    ws_.read_message_max(kWsMaxMessage);
    // Sends each message as a single websocket frame.
    ws_.auto_fragment(false);
    ws_.binary(true);
    ws_.async_handshake(
        url_.host_header, url_.target,
        [self = this->shared_from_this()](error_code ec) { self->on_upgraded(ec); });
  }

  void on_upgraded(error_code ec) {
    if (setup_failed(ec)) return;
    // The guard stays off while the join is written. During that time the caller's setup_wait is
    // the limit: when it expires, the caller wakes this thread and the conversation ends.
    guard_.cancel();
    // Bounds the closing handshake; reads and writes otherwise have no time-out.
    ws_.set_option(
        websocket::stream_base::timeout{timings_.close, websocket::stream_base::none(), false});
    ws_.async_write(asio::buffer(join_),
                    [self = this->shared_from_this()](error_code ec, std::size_t) {
                      if (self->ended_) return;
                      if (ec) return self->fail_setup("katılım gönderilemedi");
                      self->arm_guard(self->timings_.acknowledge, "katılım reddedildi: None");
                      self->read_acknowledgement();
                    });
  }

  // Skips text messages and reads again. The guard is not re-armed for them, so they cannot extend
  // the time allowed for the acknowledgement.
  void read_acknowledgement() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](error_code ec, std::size_t) {
      if (self->ended_ || self->guard_fired_) return;
      if (ec) return self->fail_setup("katılım reddedildi: None");
      if (!self->ws_.got_binary()) {
        self->buffer_.consume(self->buffer_.size());
        return self->read_acknowledgement();
      }
      // Stays empty when the message does not decode; the reason then ends in "None".
      std::optional<ty::protocol::RelayFrame> frame;
      if (auto decoded = self->decode_buffer()) frame = std::move(*decoded);
      const auto* ack = frame ? std::get_if<ty::protocol::RelayAck>(&*frame) : nullptr;
      if (ack == nullptr || ack->status != ty::protocol::AckStatus::Ok)
        return self->fail_setup("katılım reddedildi: " + optional_frame_debug(frame));
      self->guard_.cancel();
      self->run();
    });
  }

  std::optional<ty::protocol::RelayFrame> decode_buffer() {
    const auto data = buffer_.cdata();
    auto frame = ty::protocol::decode_relay_frame(
        {static_cast<const std::uint8_t*>(data.data()), data.size()});
    // Consumed only after decoding, because `data` points into the buffer. It must be emptied, as
    // the next read appends to whatever is left.
    buffer_.consume(buffer_.size());
    if (!frame) return std::nullopt;
    return std::move(*frame);
  }

  void fail_setup(std::string reason) {
    // Reported before end, which reports a general reason of its own; the first report wins.
    report_setup(*shared_, std::move(reason));
    end();
  }

  // Running -----------------------------------------------------------------

  void run() {
    // Must be set before pump, which does nothing until the link is running.
    running_ = true;
    // Releases connect_ws_relay, which may return the link from here on.
    report_setup(*shared_, std::nullopt);
    schedule_ping(std::chrono::steady_clock::now() + timings_.ping_period);
    read_next();
    pump();
  }

  void schedule_ping(std::chrono::steady_clock::time_point when) {
    // The due times are absolute, so delays do not add up: with a 20 s period, a ping handled 1 s
    // late at 21 s is still followed by one due at 40 s.
    ping_timer_.expires_at(when);
    ping_timer_.async_wait([self = this->shared_from_this(), when](error_code ec) {
      if (ec || self->ended_) return;
      // Only marks the ping as due. If a write is under way, pump sends it afterwards, and several
      // missed periods lead to a single ping.
      self->ping_due_ = true;
      self->pump();
      self->schedule_ping(when + self->timings_.ping_period);
    });
  }

  void read_next() {
    // A websocket stream allows one read at a time, and an undelivered frame must leave
    // pending_in_ before the next can take its place.
    if (ended_ || reading_ || pending_in_) return;
    reading_ = true;
    ws_.async_read(buffer_, [self = this->shared_from_this()](error_code ec, std::size_t) {
      self->reading_ = false;
      if (self->ended_) return;
      if (ec) return self->end();  // close message, read error, oversized message, end of stream
      if (!self->ws_.got_binary()) {
        self->buffer_.consume(self->buffer_.size());
        return self->read_next();
      }
      auto frame = self->decode_buffer();
      if (frame) {
        if (auto* data = std::get_if<ty::protocol::RelayData>(&*frame)) {
          self->pending_in_ = std::move(*data);
          if (!self->deliver()) return;
        }
      }
      // Does nothing while the frame is still pending; on_wake resumes reading once the caller has
      // made room.
      self->read_next();
    });
  }

  // Hands the pending received frame to the caller when there is room. While
  // the incoming queue is full, reading pauses; writing goes on. False when
  // the caller is gone (the conversation then ends).
  bool deliver() {
    if (!pending_in_) return true;
    bool caller_gone = false;
    {
      std::lock_guard lock(shared_->mutex);
      caller_gone = shared_->caller_gone;
      if (!caller_gone && shared_->incoming.size() < kWsIncomingCapacity) {
        shared_->incoming.push_back(std::move(*pending_in_));
        pending_in_.reset();
      }
    }
    // Wakes a caller waiting in WsLink::recv_for.
    shared_->changed.notify_all();
    if (caller_gone) {
      end();
      return false;
    }
    return true;
  }

  // A wake-up does not say why it came: a new outgoing frame, room in `incoming`, or the caller
  // leaving. Each possibility is therefore checked.
  void on_wake() {
    if (ended_) return;
    bool caller_gone = false;
    {
      std::lock_guard lock(shared_->mutex);
      caller_gone = shared_->caller_gone;
    }
    // Nobody waits for a link still being set up; a running one gets the
    // close timing to finish its writes and its closing handshake.
    if (caller_gone && !running_) return end();
    if (!running_) return;
    // closing_ starts the timer only once; later wake-ups must not extend the time given to the
    // remaining writes.
    if (caller_gone && !closing_) {
      closing_ = true;
      close_timer_.expires_after(timings_.close);
      close_timer_.async_wait([self = this->shared_from_this()](error_code ec) {
        if (!ec) self->end();
      });
    }
    if (pending_in_) {
      if (!deliver()) return;
      read_next();
    }
    pump();
  }

  // Starts the next write when none is under way: a due ping first, then a
  // queued frame, then the close once the caller is gone and nothing is left.
  void pump() {
    // Only one write may be under way. on_written calls pump again, so whatever is skipped here
    // gets its turn then.
    if (ended_ || !running_ || writing_) return;
    if (ping_due_) {
      ping_due_ = false;
      writing_ = true;
      ws_.async_ping({},
                     [self = this->shared_from_this()](error_code ec) { self->on_written(ec); });
      return;
    }
    bool close = false;
    {
      std::lock_guard lock(shared_->mutex);
      if (!shared_->outgoing.empty()) {
        // Moved out so that the write runs without the lock. It goes into a member because the
        // asynchronous write only refers to the bytes, which must stay in place until it
        // completes.
        current_ = std::move(shared_->outgoing.front());
        shared_->outgoing.pop_front();
      } else {
        // Asked only when the queue is empty, so frames accepted before the caller left are
        // written ahead of the close.
        close = shared_->caller_gone;
      }
    }
    if (!current_.empty()) {
      // Taking a frame freed a slot, for which ws_link_send may be waiting.
      shared_->changed.notify_all();
      writing_ = true;
      ws_.async_write(asio::buffer(current_),
                      [self = this->shared_from_this()](error_code ec, std::size_t) {
                        // pump takes a non-empty current_ as a frame to send, so it must be
                        // cleared before on_written calls pump; otherwise the same frame would go
                        // out again.
                        self->current_.clear();
                        self->on_written(ec);
                      });
      return;
    }
    if (close) {
      // Stays true from here on, so no ping or frame can follow the close.
      writing_ = true;
      ws_.async_close(websocket::close_reason{},
                      [self = this->shared_from_this()](error_code) { self->end(); });
    }
  }

  void on_written(error_code ec) {
    writing_ = false;
    if (ended_) return;
    if (ec) return end();
    pump();
  }

  // End ---------------------------------------------------------------------

  void end() {
    // Several handlers can reach this point after one failure; only the first does the work.
    if (ended_) return;
    ended_ = true;
    // Has an effect only if the link ends before any set-up result; connect_ws_relay then learns
    // of it without waiting for its limit.
    report_setup(*shared_, std::string("bağlantı kapandı"));
    guard_.cancel();
    ping_timer_.cancel();
    close_timer_.cancel();
    resolver_.cancel();
    error_code ignored;
    // Aborts pending socket operations. Their handlers complete with errors, see ended_ and
    // release their hold on the conversation, after which io.run can return.
    beast::get_lowest_layer(ws_).socket().close(ignored);
    finish_link(*shared_);
  }

  asio::io_context& io_;
  std::shared_ptr<WsShared> shared_;
  WsUrl url_;
  // A member because the asynchronous write of the join refers to its bytes until it completes.
  std::vector<std::uint8_t> join_;
  WsLinkTimings timings_;
  tcp::resolver resolver_;
  asio::steady_timer guard_;
  asio::steady_timer ping_timer_;
  asio::steady_timer close_timer_;
  Ws ws_;
  beast::flat_buffer buffer_;
  std::string guard_reason_;
  std::vector<std::uint8_t> current_;
  // One received frame for which `incoming` had no room; while it is set, reading pauses.
  std::optional<ty::protocol::ReceivedData> pending_in_;
  // This flag and those below need no lock: they are used only by handlers on the link thread,
  // which alone runs the io_context.
  bool guard_fired_ = false;
  bool running_ = false;
  bool reading_ = false;
  bool writing_ = false;
  bool ping_due_ = false;
  bool closing_ = false;
  bool ended_ = false;
};

// Body of the link thread. It checks the URL, prepares TLS if needed and runs the conversation
// until no handler is left. Each way out leaves a set-up result or an ended link, so
// connect_ws_relay is not left waiting for its full limit.
void ws_thread_main(std::shared_ptr<WsShared> shared, std::string url_text,
                    std::vector<std::uint8_t> join,
                    std::shared_ptr<const networking::TlsConfig> tls, WsLinkTimings timings) {
  try {
    auto url = parse_ws_url(url_text);
    if (!url) {
      report_setup(*shared, to_text(url.error()));
    } else if (!url->secure && !networking::is_loopback_host(url->host)) {
      // The join carries the relay ticket: it never crosses the network in clear.
      report_setup(*shared,
                   std::string("şifresiz ws:// yalnızca bu makinedeki bir relay'e açılır"));
    } else {
      // Destroyed in reverse order: first the wake-up is withdrawn, so that no
      // caller posts to a loop that is gone; then the loop with the
      // conversation its handlers hold; last the TLS context the stream used.
      std::optional<asio::ssl::context> context;
      if (url->secure) {
        context.emplace(asio::ssl::context::tls_client);
        if (!tls || !tls->configure_client_context(context->native_handle())) {
          report_setup(*shared, std::string("TLS yapılandırması kurulamadı"));
          // With the context gone, neither branch below starts a conversation, and the thread goes
          // on to its end.
          context.reset();
        }
      }
      asio::io_context io(1);
      const FinishOnExit finish{*shared};
      if (url->secure && context) {
        using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
        // `shared` is copied, not moved, because FinishOnExit and the final finish_link still use
        // it.
        std::make_shared<Conversation<Ws>>(io, shared, std::move(*url), std::move(join), timings,
                                           io, *context)
            ->start();
        io.run();
      } else if (!url->secure) {
        using Ws = websocket::stream<beast::tcp_stream>;
        std::make_shared<Conversation<Ws>>(io, shared, std::move(*url), std::move(join), timings,
                                           io)
            ->start();
        io.run();
      }
    }
  } catch (const std::exception& error) {
    // Reaches the caller only during set-up; on a running link the report is ignored and the end
    // of the link tells the caller.
    report_setup(*shared, std::string(error.what()));
  }
  // Covers the paths that return before FinishOnExit exists, such as a bad URL. Repeating it is
  // harmless.
  finish_link(*shared);
}

RelayError aborted() {
  return RelayError::from_io(connection_aborted_error());
}

TransportError as_transport(RelayError error) {
  return TransportError{std::move(error)};
}

}  // namespace

namespace {

// Tells the link thread that nobody waits for it any more, then joins it.
void release_link_thread(WsShared& shared, std::jthread& thread) {
  // Declared outside the locked block, so the frames are freed after the mutex is released.
  std::deque<ty::protocol::ReceivedData> dropped;
  {
    std::lock_guard lock(shared.mutex);
    // Set before the wake-up, so that on_wake finds it.
    shared.caller_gone = true;
    dropped.swap(shared.incoming);
    if (shared.wake) shared.wake();
  }
  if (thread.joinable()) thread.join();
}

}  // namespace

WsLink::WsLink(std::shared_ptr<WsShared> shared, ty::protocol::Role role,
               std::chrono::milliseconds send_wait, std::jthread thread)
    : shared_(std::move(shared)), role_(role), send_wait_(send_wait), thread_(std::move(thread)) {}

WsLink::~WsLink() {
  release_link_thread(*shared_, thread_);
}

std::expected<void, TransportError> WsLink::send(std::uint64_t seq,
                                                 std::span<const std::uint8_t> payload) {
  auto sent = ws_link_send(*this, seq, payload);
  if (!sent) return std::unexpected(as_transport(std::move(sent.error())));
  return {};
}

std::expected<std::optional<ty::protocol::ReceivedData>, TransportError> WsLink::try_recv() {
  auto item = ws_link_try_recv(*this);
  if (!item) return std::unexpected(as_transport(std::move(item.error())));
  return std::move(*item);
}

std::expected<std::optional<ty::protocol::ReceivedData>, TransportError> WsLink::recv_for(
    std::chrono::milliseconds wait) {
  {
    std::unique_lock lock(shared_->mutex);
    // Returns at once if a frame is waiting or the link has ended. The inner block then releases
    // the mutex, which try_recv locks again. After a time-out try_recv finds nothing and returns
    // an empty optional.
    shared_->changed.wait_for(lock, wait,
                              [&] { return !shared_->incoming.empty() || shared_->link_ended; });
  }
  return try_recv();
}

std::expected<void, RelayError> ws_link_send(WsLink& link, std::uint64_t seq,
                                             std::span<const std::uint8_t> payload) {
  auto frame = ty::protocol::encode_relay_data(link.role_, seq, payload);
  if (!frame) return std::unexpected(RelayError::protocol(frame.error()));
  WsShared& shared = *link.shared_;
  std::unique_lock lock(shared.mutex);
  // Waits at most send_wait_ for room. The condition is also true when the link has ended, so that
  // case is checked first below.
  const bool ready = shared.changed.wait_for(lock, link.send_wait_, [&] {
    return shared.link_ended || shared.outgoing.size() < kWsOutgoingCapacity;
  });
  if (shared.link_ended) return std::unexpected(aborted());
  if (!ready)
    return std::unexpected(
        RelayError::from_io(IoError{std::make_error_code(std::errc::timed_out), {}}));
  // Success means the frame is queued, not that it has been written; a link that ends first drops
  // it.
  shared.outgoing.push_back(std::move(*frame));
  if (shared.wake) shared.wake();
  return {};
}

std::expected<std::optional<ty::protocol::ReceivedData>, RelayError> ws_link_try_recv(
    WsLink& link) {
  WsShared& shared = *link.shared_;
  std::lock_guard lock(shared.mutex);
  // Checked before link_ended, so frames received before the end are still handed out.
  if (!shared.incoming.empty()) {
    // deliver holds a frame back only when the queue is full, so only taking from a full queue can
    // require a wake-up to resume reading.
    const bool was_full = shared.incoming.size() >= kWsIncomingCapacity;
    ty::protocol::ReceivedData item = std::move(shared.incoming.front());
    shared.incoming.pop_front();
    if (was_full && shared.wake) shared.wake();
    return std::optional<ty::protocol::ReceivedData>(std::move(item));
  }
  if (shared.link_ended) return std::unexpected(aborted());
  return std::optional<ty::protocol::ReceivedData>{};
}

// Starts the link thread and waits for its set-up result. Once the thread runs, every set-up
// failure, a time-out included, comes back as join_rejected; a reported reason goes to the log.
std::expected<std::unique_ptr<WsLink>, RelayError> connect_ws_relay(
    std::string_view url, std::string_view session_id, ty::protocol::Role role,
    std::string_view ticket, std::shared_ptr<const networking::TlsConfig> tls,
    WsLinkTimings timings) {
  auto join = ty::protocol::encode_relay_join(role, session_id, ticket);
  if (!join) return std::unexpected(RelayError::protocol(join.error()));
  auto shared = std::make_shared<WsShared>();
  auto thread = core::spawn_named_jthread(
      "ty-relay-ws", [shared, url = std::string(url), join = std::move(*join), tls = std::move(tls),
                      timings]() mutable {
        ws_thread_main(std::move(shared), std::move(url), std::move(join), std::move(tls), timings);
      });
  if (!thread) return std::unexpected(RelayError::from_io(IoError{thread.error(), {}}));

  std::unique_lock lock(shared->mutex);
  // The condition also covers a result reported before this wait began.
  const bool answered =
      shared->changed.wait_for(lock, timings.setup_wait, [&] { return shared->setup_reported; });
  if (answered && !shared->setup_error) {
    // The lock refers to a mutex inside `shared`, so it is released before that pointer is moved
    // away.
    lock.unlock();
    return std::make_unique<WsLink>(std::move(shared), role, timings.send_wait, std::move(*thread));
  }
  // Copied while the lock is held. When the wait timed out there is no reason, and nothing is
  // logged.
  std::optional<std::string> reason = answered ? shared->setup_error : std::nullopt;
  // release_link_thread locks the same mutex, and the link thread needs it to finish.
  lock.unlock();
  // A set-up still under way ends as soon as the thread sees nobody waits.
  release_link_thread(*shared, *thread);
  if (reason) core::log_info(kLogTarget, "ws relay bağlantısı kurulamadı", {{"reason", *reason}});
  return std::unexpected(RelayError::join_rejected());
}

}  // namespace ty::transport
