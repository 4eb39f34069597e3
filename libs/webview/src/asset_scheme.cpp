// Serves the embedded front-end files under the application's origin, each
// with its Content-Type and the context's content security policy.
#include <libsoup/soup.h>

#include "core.hpp"
#include "ty/core/logging/log.hpp"

namespace ty::webview::detail {

namespace {
constexpr const char* kLogTarget = "ty_webview::assets";

// Sends one complete response. The caller keeps its own reference to `body` and releases it
// afterwards; the stream holds another for as long as WebKit reads.
void finish(WebKitURISchemeRequest* request, int status, const char* reason,
            std::string_view mime_type, const std::string& policy, GBytes* body) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  // A string_view need not end in a terminator, and the C calls below need one.
  std::string type(mime_type);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  if (!policy.empty())
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  // The request holds on to what it needs from here, so the two local references can be dropped.
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Error answers carry the content security policy as well, so no response leaves here without it
// when one is set.
void finish_empty(WebKitURISchemeRequest* request, int status, const char* reason,
                  const std::string& policy) {
  GBytes* empty = g_bytes_new(nullptr, 0);
  finish(request, status, reason, "text/plain; charset=utf-8", policy, empty);
  g_bytes_unref(empty);
}
}  // namespace

// Answers each request on every path: 404 for a foreign address or unknown path, 500 for data that
// does not unpack, 200 otherwise. The path is looked up as given, so "/" matches only an entry
// stored under "/".
void Core::serve_asset(WebKitURISchemeRequest* request) {
  const std::string& policy = context.content_security_policy;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (uri == nullptr || path == nullptr || !is_app_url(uri)) {
    finish_empty(request, 404, "Not Found", policy);
    return;
  }
  const Asset* asset = context.assets.find(path);
  if (asset == nullptr) {
    ty::core::log_debug(kLogTarget, "asset not in the table", {{"path", std::string(path)}});
    finish_empty(request, 404, "Not Found", policy);
    return;
  }
  auto bytes = expand_asset(*asset);
  // Unpacked anew for each request; nothing is kept between requests.
  if (!bytes) {
    ty::core::log_error(kLogTarget, "asset cannot be expanded", {{"path", std::string(path)}});
    finish_empty(request, 500, "Internal Server Error", policy);
    return;
  }
  auto owned = std::make_unique<std::vector<std::uint8_t>>(std::move(*bytes));
  // Taken before the call below, because release() is evaluated among its arguments in no fixed
  // order and would leave `owned` null.
  auto* raw = owned.get();
  GBytes* body = g_bytes_new_with_free_func(
      raw->data(), raw->size(),
      [](gpointer data) {
        // Takes the vector back into a unique_ptr, which deletes it once the last reference to the
        // bytes is gone. The body is thus served without a second copy.
        std::unique_ptr<std::vector<std::uint8_t>>(static_cast<std::vector<std::uint8_t>*>(data));
      },
      owned.release());
  finish(request, 200, "OK", asset->mime_type, policy, body);
  g_bytes_unref(body);
}

}  // namespace ty::webview::detail
