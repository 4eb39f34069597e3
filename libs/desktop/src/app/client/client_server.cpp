// The client role's server calls over the session library.
#include "ty/desktop/app/client_road.hpp"
#include "ty/session/viewer/directory.hpp"

#include <utility>

namespace ty::desktop::app {

namespace {

// Forwards each call to the session function of the same name, through an ApiClient built for that
// one call. The base address comes with the call and the HTTP access is the only member, so one
// object can serve both the API base and the signaling base.
class SessionLibraryServer final : public ClientServer {
 public:
  explicit SessionLibraryServer(networking::HttpAccess http) : http_(std::move(http)) {}

  std::string register_presence(std::string_view api_base,
                                const identity::PresenceRecord& record) override {
    return session::register_presence(api(api_base), record);
  }
  std::expected<std::optional<session::InboxItem>, session::SignalError> poll_inbox(
      std::string_view base, const identity::PresenceRecord& record) override {
    return session::poll_inbox(api(base), record);
  }
  std::expected<bool, session::SignalError> fetch_session_open(
      std::string_view base, std::string_view session_id) override {
    return session::fetch_session_open(api(base), session_id);
  }
  std::expected<std::optional<session::SessionGrant>, session::SignalError> respond_decision(
      std::string_view base, const session::SignedDecision& decision,
      const std::optional<protocol::Permissions>& permissions) override {
    return session::respond_decision(api(base), decision, permissions);
  }
  std::expected<protocol::Permissions, session::SignalError> update_session_permissions(
      std::string_view base, std::string_view session_id, const identity::PresenceRecord& record,
      const protocol::Permissions& permissions) override {
    return session::update_session_permissions(api(base), session_id, record, permissions);
  }

 private:
  // The method is const, so http_ is passed without being moved from and stays usable for the next
  // call.
  session::ApiClient api(std::string_view base) const { return {std::string(base), http_}; }

  networking::HttpAccess http_;
};

}  // namespace

// The class is local to this file, so callers hold it through the ClientServer interface alone and
// share its ownership.
std::shared_ptr<ClientServer> make_client_server(networking::HttpAccess http) {
  return std::make_shared<SessionLibraryServer>(std::move(http));
}

}  // namespace ty::desktop::app
