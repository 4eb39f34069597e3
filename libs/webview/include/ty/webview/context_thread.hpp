#pragma once
// Builds the application context on a thread of its own with an 8 MiB stack
// (the generated tables are large) and waits for it.
#include <expected>
#include <functional>
#include <string>

#include "ty/webview/context.hpp"

namespace ty::webview {

enum class ContextBuildError { ThreadNotCreated, BuildFailed };

// "unable to create thread with 8MiB stack" or the framework's build failure line.
std::string to_string(ContextBuildError error);

inline constexpr std::size_t kContextThreadStack = 8u * 1024u * 1024u;

[[nodiscard]] std::expected<Context, ContextBuildError> build_context_on_thread(
    std::function<Context()> make);

}  // namespace ty::webview
