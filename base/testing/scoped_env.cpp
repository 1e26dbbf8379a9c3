/*
 * Changes environment variables for one scope and puts the old values back in the destructor.
 */
#include "testing/scoped_env.h"

#include <cstdlib>

namespace zorvela::testing {

void ScopedEnv::remember(const std::string& name) {
  // Only the first change saves, so after two sets of one name the value from before both returns.
  if (saved_.count(name)) return;
  const char* v = std::getenv(name.c_str());
  saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
}

}  // namespace zorvela::testing
