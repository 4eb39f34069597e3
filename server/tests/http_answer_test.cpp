// The listener's answers byte for byte as Beast's serializer writes the same message.
#include <utility>

#include <gtest/gtest.h>

#include <boost/beast/http.hpp>

#include <sstream>

#include "http_answer.hpp"

namespace ty::server {
namespace {

namespace http = boost::beast::http;

// The message as the listener once built it for Beast to write.
std::string written_by_beast(unsigned status, const std::string& body, unsigned version,
                             bool keep_alive) {
  http::response<http::string_body> response;
  // Set before keep_alive, which depends on it: HTTP/1.0 needs a Connection field to stay open,
  // HTTP/1.1 one to close.
  response.version(version);
  // Beast writes fields in the order they were added, so reordering these calls changes the
  // expected bytes.
  response.set(http::field::server, "tessary-server");
  response.set(http::field::cache_control, "no-store");
  response.result(status);
  response.body() = body;
  if (!response.body().empty()) response.set(http::field::content_type, "application/json");
  response.keep_alive(keep_alive);
  // Derives Content-Length from the body, so the body must be in place by now.
  response.prepare_payload();
  std::ostringstream text;
  text << response;
  return text.str();
}

TEST(HttpAnswer, IsByteForByteWhatBeastWritesForTheSameAnswer) {
  const std::string large(100'000, 'x');
  const std::string bodies[] = {"", R"({"code":"busy"})", large};
  // Starts non-empty and is reused throughout, so an answer that appended to old text would fail.
  std::string out = "left over from the last answer";
  // 299 has no standard reason phrase, which covers the fallback text.
  for (unsigned status :
       {200u, 400u, 401u, 403u, 404u, 405u, 409u, 410u, 413u, 429u, 431u, 500u, 503u, 299u}) {
    for (unsigned version : {10u, 11u}) {
      for (bool keep_alive : {true, false}) {
        for (const auto& body : bodies) {
          write_http_answer(out, status, body, version, keep_alive);
          // Prints the body's size, since the large one would flood the log.
          ASSERT_EQ(out, written_by_beast(status, body, version, keep_alive))
              << status << " HTTP " << version << " keep-alive " << keep_alive << " body "
              << body.size();
        }
      }
    }
  }
}

}  // namespace
}  // namespace ty::server
