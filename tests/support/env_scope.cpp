/*
 * Remembers what a variable held before the object first changed it; the destructor puts that
 * value back, or unsets the variable if there was none.
 */
#include "support/env_scope.h"

#include <cstdlib>

namespace tovra::testing {

envScope::~envScope() {
  for (const auto& [name, old] : saved_) {
    if (old) {
      ::setenv(name.c_str(), old->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

envScope& envScope::set(const std::string& name, const char* value) {
  // Saved on the first change alone: setting A twice still restores what A held before both.
  if (!saved_.count(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value) {
    ::setenv(name.c_str(), value, 1);
  } else {
    ::unsetenv(name.c_str());
  }
  return *this;
}

envScope& envScope::set(const std::string& name, const std::optional<std::string>& value) {
  return set(name, value ? value->c_str() : nullptr);
}

}  // namespace tovra::testing
