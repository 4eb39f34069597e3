#include "ty/desktop/app/bootstrap.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "ty/identity/data_protection.hpp"
#include "ty/identity/errors.hpp"
#include "ty/core/logging/init.hpp"
#include "ty/core/logging/log.hpp"
#include "ty/networking/http_client.hpp"
#include "ty/networking/tls_config.hpp"
#include "ty/desktop/app/command_table.hpp"
#include "ty/desktop/app/hooks.hpp"
#include "ty/desktop/app/session_ticket.hpp"
#include "ty/session/signal.hpp"

namespace ty::desktop::app {

namespace {
constexpr const char* kLogTarget = "ty_desktop";
}

std::expected<PreparedApp, core::CoreError> prepare_app(bool viewer) {
  core::StartupClock clock = core::StartupClock::start();
  const AppRole role = viewer ? AppRole::Viewer : AppRole::Client;

  auto paths = core::app_paths_new(viewer);
  if (!paths) return std::unexpected(std::move(paths.error()));
  auto config = core::load_config(core::config_path(*paths));
  if (!config) return std::unexpected(std::move(config.error()));
  auto branding = core::load_branding(core::branding_path(*paths));
  if (!branding) return std::unexpected(std::move(branding.error()));

  if (auto logging =
          core::init_logging(paths->logs_dir, role_name(role), config->config.app.log_level);
      !logging) {
    std::cerr << "logging init: " << core::to_string(logging.error()) << std::endl;
  }

  // The one HTTP client and TLS trust of the process. The extra CA comes from
  // TY_TLS_CERT or the fallback files beside the working directory.
  networking::HttpAccess http = networking::make_http_access(
      networking::build_tls_client_config(networking::LocalCaSources::from_process()));

  AppStateParts parts;
  parts.role = role;
  if (viewer) {
    // The viewer never reads or creates a device identity.
    auto book =
        load_viewer_book(core::viewer_book_path(*paths), ty::identity::current_user_protection());
    if (!book) return std::unexpected(core::CoreError::viewer(book.error().display()));
    parts.viewer.emplace(std::move(*book));
  } else {
    auto client = ty::session::ClientState::create(core::identity_path(*paths));
    if (!client) return std::unexpected(core::CoreError::identity(client.error().display()));
    parts.client.emplace(std::move(*client));
  }

  const std::uint64_t startup_ms = clock.mark_ready();
  core::log_info(kLogTarget, "application bootstrap complete",
                 {{"app", std::string(role_name(role))},
                  {"phase", static_cast<unsigned>(config->config.app.phase)},
                  {"config", config->source},
                  {"branding", branding->source},
                  {"startup_ms", static_cast<unsigned long long>(startup_ms)}});

  // The client serves files. The peer never reaches the program's own
  // folders: the organisation folder holds both roles and the protection key.
  const std::filesystem::path organisation = paths->data_dir.parent_path().parent_path();
  // Audit events go with this end's relay ticket, which the state made below
  // keeps; the state owns the transfer store, so the poster holds it weakly.
  auto owner = std::make_shared<std::weak_ptr<AppState>>();
  parts.transfers = files::create_transfer_store(
      paths->data_dir, !viewer, {paths->config_dir, organisation},
      [api = ty::session::ApiClient(
           std::string(ty::session::signaling_base(config->config.network.signaling_url,
                                                   config->config.network.api_url)),
           http),
       owner](std::string_view session_id, std::string_view action, std::string_view detail) {
        std::string ticket;
        if (auto app = owner->lock()) ticket = relay_ticket_for(*app, session_id).value_or("");
        ty::session::post_session_event(api, session_id, action, detail, ticket);
      });

  std::string title =
      viewer ? branding->branding.viewer_window_title : branding->branding.client_window_title;
  parts.config = std::move(*config);
  parts.branding = std::move(*branding);
  parts.paths = std::move(*paths);
  parts.startup = clock;
  parts.update_fetcher = update::make_curl_fetcher(http.tls);
  parts.http = std::move(http);
  parts.update_launcher = std::make_shared<update::DetachedProcessLauncher>();
  auto app = make_app_state(std::move(parts));
  *owner = app;
  return PreparedApp{std::move(app), std::move(title)};
}

webview::Builder configure_builder(PreparedApp prepared) {
  webview::Builder builder;
  // A new builder holds no state yet, so this first one is always taken.
  (void)builder.manage<AppState>(prepared.state);
  builder.invoke_handler(invoke_handler);
  builder.on_window_event(on_window_event);
  builder.setup([title = std::move(prepared.main_window_title)](webview::App& app) {
    return setup_hook(app, title);
  });
  return builder;
}

webview::Builder bootstrap(bool viewer) {
  auto prepared = prepare_app(viewer);
  if (!prepared) {
    std::cerr << "uygulama başlatılamadı: " << core::to_string(prepared.error()) << std::endl;
    std::exit(101);
  }
  return configure_builder(std::move(*prepared));
}

}  // namespace ty::desktop::app
