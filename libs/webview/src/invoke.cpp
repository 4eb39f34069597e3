/*
 * Carries one command call from a page to its handler and the answer back. An Invoke holds the
 * payload and a Responder; the Responder's methods funnel into Shared::send, which passes on the
 * first reply and ignores later ones. If nobody replies, destroying the shared state sends an
 * error instead, so a page is not left waiting.
 */
#include "ty/webview/invoke.hpp"

#include "json_text.hpp"

namespace ty::webview {

struct Responder::Shared {
  std::string command;
  std::function<void(Reply)> sink;
  std::atomic<bool> sent{false};

  void send(Reply reply) {
    // The exchange tests and sets in one step, so of two threads that answer together exactly one
    // gets through.
    if (sent.exchange(true)) return;
    if (sink) sink(std::move(reply));
  }

  ~Shared() {
    // Runs when the last reference to the shared state is dropped.
    if (!sent.load()) send(Reply{false, {}, describe(errors::no_answer(command))});
  }
};

Responder::Responder(std::string command, std::function<void(Reply)> sink)
    : shared_(std::make_shared<Shared>()) {
  shared_->command = std::move(command);
  shared_->sink = std::move(sink);
}

void Responder::resolve(const nlohmann::json& result) const {
  shared_->send(Reply{true, detail::json_text(result), {}});
}

void Responder::resolve_json(std::string result_json) const {
  // The text was written by the command, so it is checked here; a bad result turns into a failed
  // reply and still uses up the single answer.
  if (!nlohmann::json::accept(result_json)) {
    shared_->send(Reply{false, {}, describe(errors::invalid_result(shared_->command))});
    return;
  }
  shared_->send(Reply{true, std::move(result_json), {}});
}

void Responder::reject(std::string error) const {
  shared_->send(Reply{false, {}, std::move(error)});
}

void Responder::reject(const WebviewError& error) const {
  shared_->send(Reply{false, {}, describe(error)});
}

bool Responder::answered() const {
  return shared_->sent.load();
}

Invoke::Invoke(std::string command, Payload payload, std::string window_label, App app,
               Responder responder)
    : command_(std::move(command)),
      payload_(std::move(payload)),
      window_label_(std::move(window_label)),
      app_(std::move(app)),
      responder_(std::move(responder)) {}

// Tells three cases apart: an error when the payload is raw bytes or not an object, a null pointer
// when the key is absent, and otherwise a pointer into payload_ that must not outlive it. If a key
// occurs twice, the first match is returned.
std::expected<const ty::core::json::Value*, WebviewError> Invoke::find(std::string_view key) const {
  const auto* object = std::get_if<ty::core::json::Value>(&payload_);
  if (object == nullptr) return std::unexpected(errors::byte_payload(command_, key));
  if (object->kind() != ty::core::json::Kind::Object) {
    return std::unexpected(errors::invalid_argument(
        command_, key, ty::core::json::describe(object->invalid_type("a map"))));
  }
  for (const auto& member : object->members()) {
    if (member.key == key) return &member.value;
  }
  return nullptr;
}

void Invoke::run_as_task(std::function<void(Invoke&)> body) {
  // Copied first, because the capture below moves the whole Invoke, app_ included, out of this
  // object. Afterwards the caller must not use this Invoke.
  App app = app_;
  app.spawn([call = std::move(*this), body = std::move(body)]() mutable { body(call); });
}

namespace detail {

nlohmann::json to_nlohmann(const ty::core::json::Value& value) {
  using ty::core::json::Kind;
  switch (value.kind()) {
    case Kind::Null:
      return nullptr;
    case Kind::Boolean:
      return value.boolean();
    case Kind::String:
      return value.text();
    case Kind::Number:
      if (value.is_integer_number()) {
        // Signed is tried before unsigned: 5 becomes a signed integer, while 9223372036854775808,
        // one past the signed maximum, needs the unsigned form. Anything else is read as a double.
        if (auto i = value.as<std::int64_t>()) return *i;
        if (auto u = value.as<std::uint64_t>()) return *u;
      }
      return value.read_double().value_or(0.0);
    case Kind::Array: {
      auto out = nlohmann::json::array();
      for (const auto& item : value.items()) out.push_back(to_nlohmann(item));
      return out;
    }
    case Kind::Object: {
      auto out = nlohmann::json::object();
      for (const auto& member : value.members()) out[member.key] = to_nlohmann(member.value);
      return out;
    }
  }
  return nullptr;
}

}  // namespace detail
}  // namespace ty::webview
