#pragma once
// unique_ptr ownership for handles of C libraries (OpenSSL, libcurl).
#include <memory>

namespace ty::networking::detail {

// Deleter that releases a handle with the library's own free function.
template <auto Free>
struct FreeWith {
  template <typename T>
  void operator()(T* handle) const {
    Free(handle);
  }
};

template <typename T, auto Free>
using CHandle = std::unique_ptr<T, FreeWith<Free>>;

}  // namespace ty::networking::detail
