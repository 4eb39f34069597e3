#pragma once
// What an accept loop does when accepting fails: when the process or the system has
// run out of descriptors or memory, accepting again at once only spins (the pending
// connection stays in the queue), so the loop waits a moment; any other failure
// concerns one connection only and the loop goes on.
#include <chrono>

#include <boost/system/error_code.hpp>

namespace ty::server {

inline constexpr std::chrono::milliseconds kAcceptPause{100};

inline bool accept_resources_exhausted(const boost::system::error_code& ec) {
  const int value = ec.value();
  return ec.category() == boost::system::system_category() &&
         (value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM);
}

}  // namespace ty::server
