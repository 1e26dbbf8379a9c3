#pragma once
#include <functional>
#include <string>

#include "local_store/sqlite.h"

namespace zorvela::store::testing {

// The store's error text of a call, or "(no error)".
inline std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const StoreError& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace zorvela::store::testing
