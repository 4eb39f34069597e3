#include "http_answer.hpp"

#include <ostream>  // before Boost's string_view, which prints itself

#include <boost/beast/http/status.hpp>

#include <charconv>

namespace ty::server {
namespace {

void append_number(std::string& out, std::size_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// 1xx, 204 and 304 answers have no body and say nothing of its length. None of the
// API's answers is one of them.
bool without_body(unsigned status) {
  return status / 100 == 1 || status == 204 || status == 304;
}

}  // namespace

void write_http_answer(std::string& out, unsigned status, std::string_view body, unsigned version,
                       bool keep_alive) {
  const bool has_body = !body.empty() && !without_body(status);
  out.clear();
  out.append("HTTP/");
  out.push_back(static_cast<char>('0' + version / 10));
  out.push_back('.');
  out.push_back(static_cast<char>('0' + version % 10));
  out.push_back(' ');
  out.push_back(static_cast<char>('0' + status / 100));
  out.push_back(static_cast<char>('0' + status / 10 % 10));
  out.push_back(static_cast<char>('0' + status % 10));
  out.push_back(' ');
  const auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  out.append(reason.data(), reason.size());
  out.append("\r\nServer: tessary-server\r\nCache-Control: no-store\r\n");
  if (has_body) out.append("Content-Type: application/json\r\n");
  // HTTP/1.1 connections stay open unless told otherwise; older ones close unless
  // told otherwise.
  if (version >= 11 && !keep_alive) out.append("Connection: close\r\n");
  if (version < 11 && keep_alive) out.append("Connection: keep-alive\r\n");
  if (!without_body(status)) {
    out.append("Content-Length: ");
    append_number(out, has_body ? body.size() : 0);
    out.append("\r\n");
  }
  out.append("\r\n");
  if (has_body) out.append(body);
}

}  // namespace ty::server
