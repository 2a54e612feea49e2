// Environment variables set or unset for one scope: what each held before is put back when the
// scope ends.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace tovra::testing {

class envScope {
 public:
  envScope() = default;
  // Sets one variable at once (unsets it for a null or none value).
  envScope(const std::string& name, const char* value) { set(name, value); }
  envScope(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
  envScope(const std::string& name, const std::string& value) { set(name, value); }
  envScope(const envScope&) = delete;
  envScope& operator=(const envScope&) = delete;
  ~envScope();

  // Sets the variable; a null value unsets it.
  envScope& set(const std::string& name, const char* value);
  // Sets the variable; none unsets it.
  envScope& set(const std::string& name, const std::optional<std::string>& value);
  envScope& set(const std::string& name, const std::string& value) { return set(name, value.c_str()); }
  envScope& unset(const std::string& name) { return set(name, static_cast<const char*>(nullptr)); }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace tovra::testing
