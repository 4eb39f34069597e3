#include "run_client_app.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "generated_context.hpp"
#include "ty/webview/context_thread.hpp"

namespace ty::client {

namespace {

// Ends the process at once: background threads of the application layer are
// never joined, so static destructors must not run under them.
[[noreturn]] void end_process(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

bool automation_requested() {
  const char* value = std::getenv(kAutomationVariable);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace

void run_client_app(Bootstrap bootstrap) {
  ty::webview::Builder builder = bootstrap(false);

  auto context =
      ty::webview::build_context_on_thread([] { return generated_context(embedded_assets()); });
  if (!context) {
    std::cerr << ty::webview::to_string(context.error()) << '\n';
    end_process(kFatalExitCode);
  }

  if (automation_requested()) builder.allow_automation();

  auto exit_code = builder.run(std::move(*context));
  if (!exit_code) {
    std::cerr << "Client uygulaması başlatılamadı: " << ty::webview::describe(exit_code.error())
              << '\n';
    end_process(kFatalExitCode);
  }
  end_process(*exit_code);
}

}  // namespace ty::client
