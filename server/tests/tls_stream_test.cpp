// The server's TLS stream against a plain OpenSSL client on loopback. The client's
// records are made in memory and sent in pieces of the test's choosing, and the
// server's io_context runs in the test's thread between pieces, so that every read
// sees exactly the bytes the test has sent so far.
#include <utility>

#include "tls_stream.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ty/testing/tls_test_ca.hpp"

namespace ty::server {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using tcp = net::ip::tcp;

// A TLS client whose records pass through memory, sent and received by the test.
class Peer {
 public:
  Peer(std::uint16_t port, const std::filesystem::path& ca) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("connect");
    }
    // Each piece leaves at once, however small.
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    context_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_load_verify_locations(context_, ca.c_str(), nullptr);
    ssl_ = SSL_new(context_);
    SSL_set_connect_state(ssl_);
    SSL_set1_host(ssl_, "localhost");
    SSL_set_tlsext_host_name(ssl_, "localhost");
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, in_, out_);
  }
  ~Peer() {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
    if (fd_ >= 0) ::close(fd_);
  }

  // Moves what the client made to the socket and what the socket holds to the client.
  void pump() {
    send_raw(take_records());
    char chunk[64 * 1024];
    while (true) {
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (got <= 0) break;
      BIO_write(in_, chunk, static_cast<int>(got));
    }
  }

  bool handshake_step() {
    const bool done = SSL_do_handshake(ssl_) == 1;
    pump();
    return done;
  }

  // The records of `plain`, made but not sent.
  std::string seal(std::string_view plain) {
    EXPECT_EQ(SSL_write(ssl_, plain.data(), static_cast<int>(plain.size())),
              static_cast<int>(plain.size()));
    return take_records();
  }

  // close_notify, made but not sent.
  std::string close_notify() {
    SSL_shutdown(ssl_);
    return take_records();
  }

  void send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(sent));
      } else {
        pending_.append(bytes);  // the server takes it on a later pump
        return;
      }
    }
  }

  // Plaintext the client has decrypted so far.
  std::string& received() {
    char chunk[16 * 1024];
    int got = 0;
    while ((got = SSL_read(ssl_, chunk, sizeof chunk)) > 0) received_.append(chunk, got);
    return received_;
  }

  bool got_close_notify() {
    received();
    return (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0;
  }

  void close_socket() {
    ::close(fd_);
    fd_ = -1;
  }

  void flush_pending() {
    std::string rest = std::exchange(pending_, {});
    send_raw(rest);
  }

 private:
  std::string take_records() {
    std::string records = std::exchange(pending_, {});
    char chunk[64 * 1024];
    int got = 0;
    while ((got = BIO_read(out_, chunk, sizeof chunk)) > 0) records.append(chunk, got);
    return records;
  }

  int fd_ = -1;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
  std::string pending_;  // records the socket did not take yet
  std::string received_;
};

class TlsStreamTest : public ::testing::Test {
 protected:
  TlsStreamTest() {
    credentials_ = authority_.issue_server_certificate();
    context_.use_certificate_chain_file(credentials_.certificate_path.string());
    context_.use_private_key_file(credentials_.private_key_path.string(), ssl::context::pem);
    acceptor_.open(tcp::v4());
    acceptor_.bind({net::ip::address_v4::loopback(), 0});
    acceptor_.listen();
  }

  // A client and the server's end of its connection, before the handshake.
  void connect() {
    peer_.emplace(acceptor_.local_endpoint().port(), authority_.certificate_path());
    server_.emplace(acceptor_.accept(), context_);
  }

  void connect_and_handshake() {
    connect();
    std::optional<error_code> done;
    server_->async_handshake(ssl::stream_base::server, [&](error_code ec) { done = ec; });
    bool client_done = false;
    run_until([&] {
      client_done = client_done || peer_->handshake_step();
      return client_done && done.has_value();
    });
    ASSERT_TRUE(done.has_value());
    ASSERT_FALSE(*done) << done->message();
  }

  // Runs the client and the server in turn until `done` (or a bound of turns).
  void run_until(const std::function<bool()>& done) {
    for (int turn = 0; turn < 100000 && !done(); ++turn) {
      peer_->pump();
      io_.poll();
      io_.restart();
    }
  }

  void run_server() {
    io_.poll();
    io_.restart();
  }

  ty::testing::TestCertificateAuthority authority_;
  ty::testing::TlsCredentials credentials_;
  net::io_context io_;
  net::io_context other_io_;  // where a connection may be moved to
  ssl::context context_{ssl::context::tls_server};
  tcp::acceptor acceptor_{io_};
  std::optional<Peer> peer_;
  std::optional<TlsStream> server_;
};

std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return text;
}

// Where the records of a message are cut before they are sent.
struct Cuts {
  const char* name;
  std::function<std::vector<std::size_t>(std::size_t)> sizes;  // of the pieces, given the total
};

TEST_F(TlsStreamTest, AMessageCutAnywhereArrivesWhole) {
  // Three records: 16 KiB, 16 KiB and the rest; each record's header is five bytes.
  const std::string message = pattern(40000);
  constexpr std::size_t kWire = 16384 + 22;  // a full record on the wire (TLS 1.3)
  const std::vector<Cuts> table = {
      {"all at once", [](std::size_t total) { return std::vector<std::size_t>{total}; }},
      {"one byte at a time", [](std::size_t total) { return std::vector<std::size_t>(total, 1); }},
      {"inside the headers",
       [](std::size_t total) {
         // 2 bytes of a header, its other 3, the body and one byte of the next header,
         // that header's other 4 bytes in two pieces, and so on.
         return std::vector<std::size_t>{2, 3, kWire - 4, 2, 2, kWire - 5, total - 2 * kWire};
       }},
      {"records across receives",
       [](std::size_t total) {
         return std::vector<std::size_t>{kWire / 2, kWire, total - kWire / 2 - kWire};
       }},
  };
  for (const auto& cuts : table) {
    SCOPED_TRACE(cuts.name);
    connect_and_handshake();
    const std::string records = peer_->seal(message);
    std::string got(message.size(), '\0');
    std::optional<error_code> read;
    net::async_read(*server_, net::buffer(got), [&](error_code ec, std::size_t) { read = ec; });
    std::size_t at = 0;
    for (const std::size_t piece : cuts.sizes(records.size())) {
      ASSERT_FALSE(read.has_value()) << "done before all records came, at " << at;
      peer_->send_raw(std::string_view(records).substr(at, piece));
      at += piece;
      run_server();
    }
    ASSERT_EQ(at, records.size());
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(*read) << read->message();
    EXPECT_TRUE(got == message);
  }
}

TEST_F(TlsStreamTest, LargeMessagesGoBothWays) {
  connect_and_handshake();
  // Bigger than a write takes at once and than the sockets hold: the server's write
  // waits for the client to read.
  const std::string message = pattern(5 * 1024 * 1024 + 3);
  std::string echoed(message.size(), '\0');
  std::optional<error_code> read, written;
  net::async_read(*server_, net::buffer(echoed), [&](error_code ec, std::size_t) {
    read = ec;
    net::async_write(*server_, net::buffer(echoed),
                     [&](error_code ec2, std::size_t) { written = ec2; });
  });
  peer_->send_raw(peer_->seal(message));
  run_until([&] {
    peer_->flush_pending();
    return written.has_value() && peer_->received().size() == message.size();
  });
  ASSERT_TRUE(read && written);
  EXPECT_FALSE(*read);
  EXPECT_FALSE(*written);
  EXPECT_TRUE(peer_->received() == message);
}

TEST_F(TlsStreamTest, TheBuffersOfOneWriteArriveInTheirOrder) {
  connect_and_handshake();
  // A frame header before its payload, as a WebSocket write hands them in: the small
  // piece shares a record with what follows.
  const std::string head = "hdr";
  const std::string payload = pattern(40000);
  const std::string tail = "tail!";
  const std::array<net::const_buffer, 3> pieces = {net::buffer(head), net::buffer(payload),
                                                   net::buffer(tail)};
  std::optional<error_code> written;
  net::async_write(*server_, pieces, [&](error_code ec, std::size_t) { written = ec; });
  const std::size_t total = head.size() + payload.size() + tail.size();
  run_until([&] { return written.has_value() && peer_->received().size() == total; });
  ASSERT_TRUE(written.has_value());
  EXPECT_FALSE(*written);
  EXPECT_TRUE(peer_->received() == head + payload + tail);
}

TEST_F(TlsStreamTest, HowAConnectionEndsIsTold) {
  // The peer's close_notify ends reading with eof; data before it is read first.
  {
    connect_and_handshake();
    std::string records = peer_->seal("last words");
    records += peer_->close_notify();
    peer_->send_raw(records);
    std::string got(64, '\0');
    std::optional<error_code> first, second;
    server_->async_read_some(net::buffer(got), [&](error_code ec, std::size_t n) {
      first = ec;
      got.resize(n);
    });
    run_server();
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(*first);
    EXPECT_EQ(got, "last words");
    std::string rest(16, '\0');
    server_->async_read_some(net::buffer(rest), [&](error_code ec, std::size_t) { second = ec; });
    run_server();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, net::error::eof);
  }
  // A connection that ends in the middle of a record is truncated, not ended.
  {
    connect_and_handshake();
    const std::string records = peer_->seal(pattern(1000));
    peer_->send_raw(std::string_view(records).substr(0, records.size() / 2));
    peer_->pump();  // the server's session tickets are read: the socket closes with a FIN
    peer_->close_socket();
    std::string got(1000, '\0');
    std::optional<error_code> read;
    net::async_read(*server_, net::buffer(got), [&](error_code ec, std::size_t) { read = ec; });
    for (int turn = 0; turn < 1000 && !read; ++turn) run_server();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, ssl::error::stream_truncated);
  }
}

// A read without waiting takes what has come, tries the socket again only while a part
// of a record is still missing, and hands over the bytes before the end that follows them.
// The asynchronous read waits when nothing comes without waiting.
class ReadNowTest : public TlsStreamTest {
 protected:
  std::span<std::uint8_t> into(std::string& buffer, std::size_t from) {
    return std::span(reinterpret_cast<std::uint8_t*>(buffer.data()) + from, buffer.size() - from);
  }

  // Waits with the asynchronous read for `size` bytes at `from`.
  std::size_t wait_for(std::string& buffer, std::size_t from, std::size_t size) {
    std::optional<std::size_t> got;
    server_->async_read_some(net::buffer(buffer.data() + from, size),
                             [&](error_code ec, std::size_t n) {
                               EXPECT_FALSE(ec) << ec.message();
                               got = n;
                             });
    for (int turn = 0; turn < 1000 && !got; ++turn) run_server();
    return got.value_or(0);
  }
};

TEST_F(ReadNowTest, TakesWhatHasComeWithoutWaiting) {
  connect_and_handshake();
  // Two whole records and a part of the third.
  const std::string message = pattern(40000);
  const std::string records = peer_->seal(message);
  std::string got(message.size(), '\0');
  peer_->send_raw(std::string_view(records).substr(0, 34000));
  ASSERT_EQ(wait_for(got, 0, 100), 100u);
  const auto first = server_->read_now(into(got, 100));
  EXPECT_EQ(first.outcome, tls_detail::Outcome::NeedInput);
  EXPECT_EQ(first.bytes, 2 * 16384 - 100);
  const auto again = server_->read_now(into(got, 2 * 16384));
  EXPECT_EQ(again.outcome, tls_detail::Outcome::NeedInput);
  EXPECT_EQ(again.bytes, 0u);
  // The rest comes: a wait for the first bytes, the others without waiting.
  peer_->send_raw(std::string_view(records).substr(34000));
  ASSERT_EQ(wait_for(got, 2 * 16384, 10), 10u);
  const auto rest = server_->read_now(into(got, 2 * 16384 + 10));
  EXPECT_EQ(rest.outcome, tls_detail::Outcome::Done);
  EXPECT_EQ(rest.bytes, message.size() - 2 * 16384 - 10);
  EXPECT_TRUE(got == message);
  EXPECT_FALSE(rest.records_wait);

  // Whole records taken, the socket found empty: the next bytes need a wait.
  std::string last_records = peer_->seal("last words");
  last_records += peer_->close_notify();
  peer_->send_raw(last_records);
  std::string words(64, '\0');
  EXPECT_EQ(server_->read_now(into(words, 0)).outcome, tls_detail::Outcome::NeedInput);
  ASSERT_EQ(wait_for(words, 0, 4), 4u);
  const auto last = server_->read_now(into(words, 4));
  EXPECT_EQ(last.outcome, tls_detail::Outcome::Closed);
  EXPECT_EQ(words.substr(0, 4 + last.bytes), "last words");
}

TEST_F(ReadNowTest, TellsHowAConnectionFailed) {
  // 20000 bytes: a whole record and a shorter one.
  const std::string message = pattern(20000);
  std::string got(message.size(), '\0');
  // The connection ends in the middle of the second record: what came before is read
  // without waiting, the wait then finds the connection truncated.
  {
    connect_and_handshake();
    const std::string records = peer_->seal(message);
    peer_->send_raw(std::string_view(records).substr(0, records.size() - 100));
    peer_->pump();
    peer_->close_socket();
    ASSERT_EQ(wait_for(got, 0, 100), 100u);
    const auto read = server_->read_now(into(got, 100));
    EXPECT_EQ(read.bytes, 16384u - 100);
    EXPECT_EQ(read.outcome, tls_detail::Outcome::NeedInput);
    std::optional<error_code> waited;
    server_->async_read_some(net::buffer(got), [&](error_code ec, std::size_t) { waited = ec; });
    for (int turn = 0; turn < 1000 && !waited; ++turn) run_server();
    EXPECT_EQ(waited, ssl::error::stream_truncated);
  }
  // A forged second record: OpenSSL's alert waits to be sent and async_flush sends it.
  {
    connect_and_handshake();
    std::string records = peer_->seal(message);
    records[records.size() - 30] ^= 0x5A;
    peer_->send_raw(records);
    ASSERT_EQ(wait_for(got, 0, 100), 100u);
    const auto read = server_->read_now(into(got, 100));
    EXPECT_EQ(read.bytes, 16384u - 100);
    EXPECT_EQ(read.outcome, tls_detail::Outcome::Failed);
    EXPECT_EQ(read.error.category(), net::error::get_ssl_category()) << read.error.message();
    EXPECT_TRUE(read.records_wait);
    std::optional<error_code> flushed;
    server_->async_flush([&](error_code ec) { flushed = ec; });
    run_until([&] { return flushed.has_value(); });
    ASSERT_TRUE(flushed.has_value());
    EXPECT_FALSE(*flushed) << flushed->message();
  }
}

// An error that other code left on the thread's OpenSSL queue is not taken for the
// connection's: a read that runs out of bytes still says that it needs more.
TEST_F(ReadNowTest, AnErrorLeftOnTheThreadIsNotTheConnections) {
  connect_and_handshake();
  const std::string message = pattern(20000);
  const std::string records = peer_->seal(message);
  std::string got(message.size(), '\0');
  peer_->send_raw(std::string_view(records).substr(0, 17000));
  ASSERT_EQ(wait_for(got, 0, 100), 100u);
  ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
  const auto read = server_->read_now(into(got, 100));
  EXPECT_EQ(read.outcome, tls_detail::Outcome::NeedInput) << read.error.message();
  EXPECT_EQ(read.bytes, 16384u - 100);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

// A message written at once on the executor goes out without a handler; one larger than
// the socket takes leaves its rest to async_flush, ahead of what is written later; after
// stop_messages nothing is taken.
TEST_F(TlsStreamTest, AMessageWrittenAtOnceKeepsItsOrder) {
  connect_and_handshake();
  const std::string head = "head";
  const std::string small = pattern(3000);
  const auto bytes = [](const std::string& text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  const auto now = server_->write_message_now(bytes(head), bytes(small));
  EXPECT_TRUE(now.taken);
  EXPECT_FALSE(now.call_owner);
  run_until([&] { return peer_->received().size() == head.size() + small.size(); });
  EXPECT_TRUE(peer_->received() == head + small);

  // More than the socket buffers hold while the client does not read.
  const std::string large = pattern(8 * 1024 * 1024);
  const auto full = server_->write_message_now(bytes(head), bytes(large));
  EXPECT_TRUE(full.taken);
  ASSERT_TRUE(full.call_owner);
  // Until the rest is sent, nothing else is written at once.
  EXPECT_FALSE(server_->try_write_inline(bytes(head), bytes(small)).taken);
  EXPECT_FALSE(server_->write_message_now(bytes(head), bytes(small)).taken);
  server_->wake_writers();
  std::optional<error_code> flushed, after;
  server_->async_flush([&](error_code ec) { flushed = ec; });
  server_->async_write_message(bytes(head), bytes(small), [&](error_code ec) { after = ec; });
  const std::string expected = head + small + head + large + head + small;
  run_until([&] { return after.has_value() && peer_->received().size() == expected.size(); });
  ASSERT_TRUE(flushed && after);
  EXPECT_FALSE(*flushed);
  EXPECT_FALSE(*after);
  EXPECT_TRUE(peer_->received() == expected);

  server_->stop_messages();
  EXPECT_FALSE(server_->write_message_now(bytes(head), bytes(small)).taken);
}

// A message's head and body reach the peer whole and in order whatever their sizes
// against the largest record: a body shorter than, as long as, or a few bytes over or
// under whole records, with heads as short and as long as a WebSocket frame's.
TEST_F(TlsStreamTest, MessagesOfEverySizeAroundARecordArriveWhole) {
  connect_and_handshake();
  const auto bytes = [](const std::string& text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  std::string expected;
  std::size_t written = 0;
  std::size_t count = 0;
  for (const std::size_t head_size : {2u, 14u}) {
    for (const std::size_t body_size :
         {0u, 1u, 16383u, 16384u, 16385u, 65536u, 65536u + 16370u, 65536u + 16383u}) {
      const std::string head = pattern(head_size + 7).substr(7);
      const std::string body = pattern(body_size);
      expected += head + body;
      ++count;
      server_->async_write_message(bytes(head), bytes(body), [&](error_code ec) {
        EXPECT_FALSE(ec) << ec.message();
        ++written;
      });
    }
  }
  run_until([&] { return written == count && peer_->received().size() == expected.size(); });
  EXPECT_EQ(written, count);
  EXPECT_TRUE(peer_->received() == expected);
}

TEST_F(TlsStreamTest, ShutdownExchangesCloseNotify) {
  connect_and_handshake();
  std::optional<error_code> shut;
  server_->async_shutdown([&](error_code ec) { shut = ec; });
  run_until([&] { return peer_->got_close_notify(); });
  ASSERT_TRUE(peer_->got_close_notify());
  EXPECT_FALSE(shut.has_value());  // still waiting for the client's
  peer_->send_raw(peer_->close_notify());
  run_until([&] { return shut.has_value(); });
  ASSERT_TRUE(shut.has_value());
  EXPECT_FALSE(*shut) << shut->message();
}

TEST_F(TlsStreamTest, AConnectionMovedToAnotherIoContextKeepsWhatItHadReceived) {
  connect_and_handshake();
  const std::string message = pattern(50000);
  const std::string records = peer_->seal(message);
  // Some of it read, some received and not yet decrypted, the rest still to come.
  peer_->send_raw(std::string_view(records).substr(0, 30000));
  std::string got(message.size(), '\0');
  std::size_t have = 0;
  server_->async_read_some(net::buffer(got), [&](error_code ec, std::size_t n) {
    EXPECT_FALSE(ec);
    have = n;
  });
  run_server();
  ASSERT_GT(have, 0u);

  ASSERT_TRUE(server_->move_to(other_io_.get_executor()));
  peer_->send_raw(std::string_view(records).substr(30000));
  std::optional<error_code> read;
  net::async_read(*server_, net::buffer(got.data() + have, got.size() - have),
                  [&](error_code ec, std::size_t) { read = ec; });
  for (int turn = 0; turn < 1000 && !read; ++turn) {
    other_io_.poll();
    other_io_.restart();
  }
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(*read);
  EXPECT_TRUE(got == message);
}

TEST_F(TlsStreamTest, AHandshakeWithSomethingElseFails) {
  connect();
  std::optional<error_code> done;
  server_->async_handshake(ssl::stream_base::server, [&](error_code ec) { done = ec; });
  peer_->send_raw("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  for (int turn = 0; turn < 1000 && !done; ++turn) run_server();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->category(), net::error::get_ssl_category()) << done->message();
}

}  // namespace
}  // namespace ty::server
