// What the fuzz targets share: stopping with a message when a property fails (the fuzzer keeps
// the input), and the text checks that several of them make.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"

namespace tovra::fuzz {

// Where a failed property is told: standard error, unless a target that silences it (to keep
// the code under test from logging) keeps a copy of it here.
inline int& reportFd() {
  static int fd = 2;
  return fd;
}

[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
  std::string line = "property failed: " + std::string(what) + " " + std::string(detail.substr(0, 4000)) + "\n";
  (void)!::write(reportFd(), line.data(), line.size());
  std::abort();
}

inline void check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}

inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    if (utf8::decode(s, i, len) < 0) return false;
    i += len;
  }
  return true;
}

// The pieces of the text between the separators (an empty text is one empty piece), at most `max`.
inline std::vector<std::string> split(std::string_view s, char sep, size_t max = 64) {
  std::vector<std::string> out;
  for (;;) {
    size_t at = s.find(sep);
    if (out.size() + 1 == max) at = std::string_view::npos;
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

}  // namespace tovra::fuzz
