// printf-style formatting for messages and log lines: %s text, %d integer, %v default form
// (an error's text, true/false, numbers), %q a double-quoted escaped text, widths and "-".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace tovra {

class formatArg {
 public:
  enum class argKind { text, signedInt, unsignedInt, floating, boolean, error };

  formatArg(std::string_view s) : kind_(argKind::text), text_(s) {}
  formatArg(const std::string& s) : kind_(argKind::text), text_(s) {}
  formatArg(const char* s) : kind_(argKind::text), text_(s ? s : "") {}
  formatArg(bool b) : kind_(argKind::boolean), int_(b) {}
  formatArg(double d) : kind_(argKind::floating), float_(d) {}
  formatArg(const Error& e) : kind_(argKind::error), err_(&e) {}
  template <typename T, typename = std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>>
  formatArg(T v) : kind_(std::is_signed_v<T> ? argKind::signedInt : argKind::unsignedInt), int_(static_cast<int64_t>(v)) {}

  argKind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  int64_t integer() const { return int_; }
  double floating() const { return float_; }
  const Error& error() const { return *err_; }

 private:
  argKind kind_;
  std::string_view text_;
  int64_t int_ = 0;
  double float_ = 0;
  const Error* err_ = nullptr;
};

std::string vformat(std::string_view fmt, const formatArg* args, size_t count);
// The argument in its default form (as %v writes it), appended to `out`.
void appendDefault(std::string& out, const formatArg& a);
// The same, appended to `out`.
void vformatTo(std::string& out, std::string_view fmt, const formatArg* args, size_t count);

template <typename... A>
std::string format(std::string_view fmt, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return vformat(fmt, nullptr, 0);
  } else {
    const formatArg list[] = {formatArg(args)...};
    return vformat(fmt, list, sizeof...(A));
  }
}

// A text in double quotes with Go-style escapes (\" \\ \n \t \xNN \uNNNN), as %q writes it.
std::string quote(std::string_view text);

// A double in its shortest form that reads back exactly ("1", "2.5", "1e+21").
std::string shortestFloat(double d);

}  // namespace tovra
