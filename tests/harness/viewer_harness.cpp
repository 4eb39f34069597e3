// tessary-viewer-harness: the viewer role of the desktop library without a
// window. It starts the role as the program would (directories, app.toml,
// branding, logging, the address book, the background loop), then reads one
// command call per line on standard input and writes the replies and every
// event on standard output (see harness_protocol.hpp). End of input runs the
// same bounded exit report as closing the main window, then stops.
//
//   tessary-viewer-harness [--api-url URL] [--relay-url URL] [--full-frames]
//                          [--chosen-file PATH]
//
// --api-url writes app.toml into the viewer's configuration folder first, with
// URL as both the signaling and the API address (and --relay-url as the relay
// address); without it the app.toml already there, or the built-in one, holds.
// --chosen-file stands in for the file dialog: start_file_send offers PATH.
// The folders follow XDG_DATA_HOME (or HOME); the TLS trust follows TY_TLS_CERT.
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

#include "harness_protocol.hpp"
#include "ty/core/errors.hpp"
#include "ty/core/paths.hpp"
#include "ty/desktop/app/bootstrap.hpp"
#include "ty/desktop/app/client_road.hpp"
#include "ty/desktop/app/command_table.hpp"
#include "ty/desktop/app/hooks.hpp"
#include "ty/webview/builder.hpp"
#include "ty/webview/invoke.hpp"

namespace {

struct Options {
  std::optional<std::string> api_url;
  std::string relay_url;
  bool full_frames = false;
  std::optional<std::filesystem::path> chosen_file;
};

// The dialog's stand-in: always the file named on the command line.
class FixedChooser final : public ty::desktop::app::FileChooser {
 public:
  explicit FixedChooser(std::filesystem::path path) : path_(std::move(path)) {}
  std::optional<std::filesystem::path> choose_file() override { return path_; }

 private:
  std::filesystem::path path_;
};

// Whole lines to standard output, one writer at a time.
class LineOut {
 public:
  void write(const std::string& line) {
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

// Counts the calls that have not been answered yet.
class Pending {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    std::lock_guard lock(mutex_);
    --count_;
    idle_.notify_all();
  }
  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int count_ = 0;
};

std::string toml_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool write_config(const Options& options) {
  auto paths = ty::core::app_paths_new(true);
  if (!paths) {
    std::cerr << "harness: " << ty::core::to_string(paths.error()) << std::endl;
    return false;
  }
  std::ofstream file(ty::core::config_path(*paths), std::ios::binary | std::ios::trunc);
  file << "[app]\nphase = 36\ndefault_locale = \"tr\"\ndefault_theme = \"dark\"\n"
       << "log_level = \"info\"\n\n[network]\n"
       << "signaling_url = " << toml_text(*options.api_url) << "\n"
       << "api_url = " << toml_text(*options.api_url) << "\n"
       << "relay_url = " << toml_text(options.relay_url) << "\n";
  file.close();
  if (!file) {
    std::cerr << "harness: cannot write app.toml" << std::endl;
    return false;
  }
  return true;
}

std::optional<Options> read_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--api-url" && i + 1 < argc) {
      options.api_url = argv[++i];
    } else if (arg == "--relay-url" && i + 1 < argc) {
      options.relay_url = argv[++i];
    } else if (arg == "--full-frames") {
      options.full_frames = true;
    } else if (arg == "--chosen-file" && i + 1 < argc) {
      options.chosen_file = std::filesystem::path(argv[++i]);
    } else {
      std::cerr << "usage: tessary-viewer-harness [--api-url URL] [--relay-url URL] "
                   "[--full-frames] [--chosen-file PATH]"
                << std::endl;
      return std::nullopt;
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  namespace app = ty::desktop::app;
  namespace harness = ty::harness;
  auto options = read_options(argc, argv);
  if (!options) return 2;
  if (options->api_url && !write_config(*options)) return 101;

  auto prepared = app::prepare_app(true);
  if (!prepared) {
    std::cerr << "uygulama başlatılamadı: " << ty::core::to_string(prepared.error()) << std::endl;
    return 101;
  }
  auto state = prepared->state;
  if (options->chosen_file)
    state->road.file_chooser = std::make_shared<FixedChooser>(*options->chosen_file);
  const std::string title = prepared->main_window_title;
  ty::webview::Builder builder = app::configure_builder(std::move(*prepared));
  auto out = std::make_shared<LineOut>();
  builder.observe_events(
      [out, full = options->full_frames](std::string_view event, std::string_view payload) {
        out->write(harness::event_line(event, payload, full));
      });
  ty::webview::App handle = builder.app();

  {
    nlohmann::ordered_json ready;
    ready["ready"] = true;
    ready["dataDir"] = state->paths.data_dir.string();
    ready["configDir"] = state->paths.config_dir.string();
    ready["logsDir"] = state->paths.logs_dir.string();
    out->write(ready.dump());
  }
  if (auto started = app::setup_hook(handle, title); !started) {
    std::cerr << "harness: " << ty::webview::describe(started.error()) << std::endl;
    state->shutdown();
    return 101;
  }

  auto pending = std::make_shared<Pending>();
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto parsed = harness::parse_command_line(line);
    if (!parsed.call) {
      out->write(harness::reply_error_line(parsed.id_json, parsed.error));
      continue;
    }
    const std::string id = parsed.call->id_json;
    pending->add();
    ty::webview::Responder responder(
        parsed.call->command, [out, pending, id](ty::webview::Reply reply) {
          out->write(reply.ok ? harness::reply_ok_line(id, reply.result_json)
                              : harness::reply_error_line(id, reply.error));
          pending->done();
        });
    ty::webview::Invoke call(parsed.call->command,
                             ty::webview::Payload{std::move(parsed.call->args)}, "main", handle,
                             responder);
    if (!app::invoke_handler(call)) {
      responder.reject("harness: unknown command");
    }
  }
  pending->wait_idle();
  app::disconnect_on_close(handle);
  state->shutdown();
  return 0;
}
