// What the peer sends on a direct link before it carries the session: the carrier
// records read from the socket, the "RPH1" hello in the first of them, and the "TYC1"
// candidate list that travels on the session channel beforehand. A hello that passes
// is this end's own hello for the peer's role; a candidate list that reads writes
// back to one that reads the same.
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "fuzz_check.hpp"
#include "ty/protocol/carrier.hpp"
#include "ty/transport/candidates.hpp"
#include "ty/transport/carrier.hpp"
#include "ty/transport/rendezvous.hpp"
#include "ty/transport/socket.hpp"

namespace transport = ty::transport;

namespace {

constexpr std::string_view kSessionId = "fuzz-session";

void check_hello_record(std::span<const std::uint8_t> record) {
  if (!transport::check_hello(record, kSessionId)) return;
  const auto own = transport::encode_hello(record[4], kSessionId);
  TY_FUZZ_CHECK(own.has_value());
  TY_FUZZ_CHECK(own->size() <= record.size() &&
                std::equal(own->begin(), own->end(), record.begin()));
}

void check_candidates(std::span<const std::uint8_t> message) {
  auto bundle = transport::parse_candidate_bundle(message);
  if (!bundle) {
    TY_FUZZ_CHECK(!describe(bundle.error()).empty());
    return;
  }
  auto written = transport::encode_candidate_bundle(*bundle);
  if (!written) return;  // a text that cannot be written again (not valid UTF-8)
  auto again = transport::parse_candidate_bundle(*written);
  TY_FUZZ_CHECK(again.has_value() && *again == *bundle);
}

// The records the socket reader takes from these bytes, the first one as a hello.
void read_records(std::span<const std::uint8_t> bytes) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
  transport::Socket reading(fds[0]);
  transport::Socket writing(fds[1]);
  const int buffer = 1 << 20;
  ::setsockopt(writing.fd(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t sent =
        ::send(writing.fd(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent <= 0) return;
    done += static_cast<std::size_t>(sent);
  }
  ::shutdown(writing.fd(), SHUT_WR);
  std::size_t consumed = 0;
  for (bool first = true;; first = false) {
    auto record = transport::read_frame(reading);
    if (!record) break;
    TY_FUZZ_CHECK(!record->empty() && record->size() <= ty::protocol::kMaxCarrierRecord);
    consumed += ty::protocol::kCarrierHeaderSize + record->size();
    TY_FUZZ_CHECK(consumed <= bytes.size());
    TY_FUZZ_CHECK(
        std::equal(record->begin(), record->end(),
                   bytes.begin() + static_cast<std::ptrdiff_t>(consumed - record->size())));
    if (first) check_hello_record(*record);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  check_hello_record(bytes);
  check_candidates(bytes);
  read_records(bytes);
  return 0;
}
