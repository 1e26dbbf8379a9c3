#pragma once
#include <functional>
#include <string>

#include "local_store/sqlite.h"
#include "testing/support.h"

namespace zorvela::store::testing {

// The store's error text of a call, or "(no error)".
inline std::string error_of(const std::function<void()>& f) {
  return zorvela::testing::failure_of<StoreError>(f, "(no error)");
}

}  // namespace zorvela::store::testing
