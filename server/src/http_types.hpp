#pragma once
// Requests and answers as the API code sees them, free of any HTTP library.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace ty::server {

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string path;    // the target up to '?'
  std::string query;   // after '?'; may carry secrets, never logged
  std::string body;
  std::string authorization;   // the Authorization header, empty when absent
  std::string remote_address;  // the peer's IP address
};

struct HttpResponse {
  unsigned status = 200;
  std::string body;  // JSON text; empty for no body
};

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // The largest body the route of this method and path takes. A request announcing
  // or sending more is answered 413 without its body being read.
  virtual std::size_t body_limit(std::string_view method, std::string_view path) const = 0;
  // Answers one request through `respond`, exactly once. Called on a request thread,
  // where it may block on storage; work that takes long (password hashing) goes to a
  // pool of its own, and the storage part of signed presence and inbox requests to the
  // write batches' thread; that thread then calls `respond`.
  using Respond = std::function<void(HttpResponse)>;
  virtual void handle(const HttpRequest& request, Respond respond) = 0;
  // Whether the address may open a WebSocket upgrade now: it counts against the same
  // per-address request budget as every other request.
  virtual bool allow_upgrade(std::string_view remote_address) = 0;
};

}  // namespace ty::server
