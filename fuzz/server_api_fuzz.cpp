// The API server's endpoints on any request: the real handlers on real SQLite storage
// in a folder of their own, with a fixed clock (seeds signed for that instant pass the
// proof checks). The first byte picks the endpoint; the text up to the first line
// feed is the path segment (and the bearer credential), the rest the body. Every
// request is answered exactly once, with a status the API uses and, past 204, a body
// that is JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api.hpp"
#include "fixed_key.hpp"
#include "fuzz_check.hpp"
#include "server_api_routes.hpp"
#include "sqlite_storage.hpp"

namespace server = ty::server;

namespace {

class Endpoints {
 public:
  Endpoints() {
    char folder[] = "/tmp/ty-fuzz-server-XXXXXX";
    TY_FUZZ_CHECK(::mkdtemp(folder) != nullptr);
    folder_ = folder;
    config_.db_path = folder_ / "server.db";
    config_.allow_requests_without_operator = true;
    config_.rate_limit = server::RateLimit{1e12, 1e12};
    config_.login_rate_limit = server::RateLimit{1e12, 1e12};
    config_.scrypt_log2_n = 4;
    auto opened = server::open_sqlite_storage(config_.db_path);
    TY_FUZZ_CHECK(opened.has_value());
    storage_ = std::move(*opened);
    api_ = std::make_unique<server::Api>(config_, *storage_, [] { return ty::fuzz::kFixedNowMs; });
  }
  ~Endpoints() {
    api_->stop();
    api_.reset();
    storage_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  server::HttpResponse answer(const server::HttpRequest& request) {
    std::promise<server::HttpResponse> answered;
    auto future = answered.get_future();
    int calls = 0;
    api_->handle(request, [&](server::HttpResponse response) {
      ++calls;
      answered.set_value(std::move(response));
    });
    auto response = future.get();
    TY_FUZZ_CHECK(calls == 1);
    return response;
  }

 private:
  std::filesystem::path folder_;
  server::ServerConfig config_;
  std::unique_ptr<server::Storage> storage_;
  std::unique_ptr<server::Api> api_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Endpoints endpoints;
  if (size == 0) return 0;
  const auto& route = ty::fuzz::kServerRoutes[data[0] % std::size(ty::fuzz::kServerRoutes)];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto line_end = rest.find('\n');
  const std::string_view segment = rest.substr(0, line_end);
  const std::string_view body =
      line_end == std::string_view::npos ? std::string_view() : rest.substr(line_end + 1);

  server::HttpRequest request;
  request.method = std::string(route.method);
  request.path = ty::fuzz::route_path(route.pattern, segment);
  if (const auto query = request.path.find('?'); query != std::string::npos) {
    request.query = request.path.substr(query + 1);
    request.path.resize(query);
  }
  request.body = std::string(body);
  request.authorization = "Bearer " + std::string(segment);
  request.remote_address = "127.0.0.1";

  const auto response = endpoints.answer(request);
  TY_FUZZ_CHECK(response.status >= 200 && response.status <= 599);
  if (!response.body.empty()) TY_FUZZ_CHECK(nlohmann::json::accept(response.body));
  return 0;
}
