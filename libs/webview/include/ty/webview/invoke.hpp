#pragma once
// One call from a page: the command name, its argument payload, the window it
// came from, and the one-shot responder that answers the page.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "ty/core/strict_json.hpp"
#include "ty/webview/app.hpp"
#include "ty/webview/errors.hpp"

namespace ty::webview {

// The answer to one call: a JSON result, or an error text that the page's
// call rejects with as a plain string.
struct Reply {
  bool ok = true;
  std::string result_json;  // when ok: the result as compact JSON text
  std::string error;        // when not ok
};

// Sends exactly one reply, from any thread. Copies share the one answer: the
// first resolve or reject wins, later ones are dropped. When the last copy goes
// away unanswered, the page gets the framework's no-answer error.
class Responder {
 public:
  Responder(std::string command, std::function<void(Reply)> sink);

  void resolve(const nlohmann::json& result) const;
  // A result already serialised, for results whose keys keep an order of their
  // own (nlohmann::ordered_json, ...). Text that is not JSON is answered with
  // the framework's invalid-result error instead.
  void resolve_json(std::string result_json) const;
  void reject(std::string error) const;
  // The framework's error, answered with its text.
  void reject(const WebviewError& error) const;
  bool answered() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// The page's JSON argument object (read strictly: duplicate keys and
// out-of-range integers are refused), or raw bytes sent in its place.
using Payload = std::variant<ty::core::json::Value, std::vector<std::uint8_t>>;

namespace detail {
// The same value as nlohmann JSON, for commands that take any JSON.
nlohmann::json to_nlohmann(const ty::core::json::Value& value);

template <class T>
std::expected<T, std::string> read_argument(const ty::core::json::Value& value) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return to_nlohmann(value);
  } else {
    auto read = value.template as<T>();
    if (!read) return std::unexpected(ty::core::json::describe(read.error()));
    return std::move(*read);
  }
}
}  // namespace detail

class Invoke {
 public:
  Invoke(std::string command, Payload payload, std::string window_label, App app,
         Responder responder);

  const std::string& command() const { return command_; }
  const std::string& window_label() const { return window_label_; }
  const Payload& payload() const { return payload_; }
  const App& app() const { return app_; }
  const Responder& responder() const { return responder_; }

  // A required argument: a missing key, a wrong JSON type (null included) or a
  // byte payload fails with the framework's error naming the command and key.
  // T is any type ty::core::json::Value::as<T> reads (text, booleans, range-
  // checked integers, doubles, vectors of them), or nlohmann::json for any value.
  template <class T>
  [[nodiscard]] std::expected<T, WebviewError> arg(std::string_view key) const {
    return arg_with(key, detail::read_argument<T>);
  }

  // An optional argument: a missing key or JSON null is absent.
  template <class T>
  [[nodiscard]] std::expected<std::optional<T>, WebviewError> optional_arg(
      std::string_view key) const {
    return optional_arg_with(key, detail::read_argument<T>);
  }

  // The same with the application's own reader: `reader(value)` takes a
  // const ty::core::json::Value& and returns std::expected<T, std::string>,
  // its error being the reader's message, which InvalidArgument carries.
  template <class Reader>
  [[nodiscard]] auto arg_with(std::string_view key, Reader&& reader) const -> std::expected<
      typename std::invoke_result_t<Reader, const ty::core::json::Value&>::value_type,
      WebviewError> {
    auto found = find(key);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found == nullptr) return std::unexpected(errors::missing_key(command_, key));
    auto value = reader(**found);
    if (!value) return std::unexpected(errors::invalid_argument(command_, key, value.error()));
    return std::move(*value);
  }

  template <class Reader>
  [[nodiscard]] auto optional_arg_with(std::string_view key, Reader&& reader) const
      -> std::expected<std::optional<typename std::invoke_result_t<
                           Reader, const ty::core::json::Value&>::value_type>,
                       WebviewError> {
    using T = typename std::invoke_result_t<Reader, const ty::core::json::Value&>::value_type;
    auto found = find(key);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found == nullptr || (*found)->is_null()) return std::optional<T>{};
    auto value = reader(**found);
    if (!value) return std::unexpected(errors::invalid_argument(command_, key, value.error()));
    return std::optional<T>{std::move(*value)};
  }

  template <class T>
  [[nodiscard]] std::expected<std::shared_ptr<T>, WebviewError> state() const {
    return app_.state<T>();
  }

  void resolve(const nlohmann::json& result) const { responder_.resolve(result); }
  void resolve_json(std::string result_json) const {
    responder_.resolve_json(std::move(result_json));
  }
  void reject(std::string error) const { responder_.reject(std::move(error)); }
  void reject(const WebviewError& error) const { responder_.reject(error); }

  // Moves this call onto the worker pool: `body` runs there and answers
  // through the responder, while the main thread goes on with the next call.
  void run_as_task(std::function<void(Invoke&)> body);

 private:
  // The value under `key`, nullptr when the key is missing, or the error for
  // a payload that has no keys.
  std::expected<const ty::core::json::Value*, WebviewError> find(std::string_view key) const;

  std::string command_;
  Payload payload_;
  std::string window_label_;
  App app_;
  Responder responder_;
};

}  // namespace ty::webview
