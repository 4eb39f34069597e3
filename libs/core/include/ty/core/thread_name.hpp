#pragma once
// Naming threads, so that they can be told apart in debuggers and /proc.
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace ty::core {

// Names the calling thread. Linux keeps at most 15 bytes: a longer name is cut
// there (never inside a UTF-8 character).
[[nodiscard]] std::expected<void, std::error_code> set_current_thread_name(std::string_view name);

// The calling thread's name as the system reports it.
std::string current_thread_name();

// Starts a std::thread that names itself `name` and then runs `body`. Fails
// (instead of throwing) when the system cannot start a thread.
template <class F>
[[nodiscard]] std::expected<std::thread, std::error_code> spawn_named_thread(std::string name,
                                                                             F&& body) {
  try {
    return std::thread([name = std::move(name), body = std::forward<F>(body)]() mutable {
      (void)set_current_thread_name(name);
      std::move(body)();
    });
  } catch (const std::system_error& error) {
    return std::unexpected(error.code());
  }
}

// The same as a std::jthread, for an owner that joins it when it goes.
template <class F>
[[nodiscard]] std::expected<std::jthread, std::error_code> spawn_named_jthread(std::string name,
                                                                               F&& body) {
  try {
    return std::jthread([name = std::move(name), body = std::forward<F>(body)]() mutable {
      (void)set_current_thread_name(name);
      std::move(body)();
    });
  } catch (const std::system_error& error) {
    return std::unexpected(error.code());
  }
}

}  // namespace ty::core
