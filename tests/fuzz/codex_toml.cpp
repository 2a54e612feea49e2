// libFuzzer target: Codex's TOML table. The first byte sets how many of the next bytes are the
// router's path; the rest is the file. Nothing crashes; setting the table is stable and the
// command read back is the path written.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "setup/codex_toml.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "codex_toml: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    if (tovra::utf8::decode(s, i, len) < 0) return false;
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t n = std::min<size_t>(data[0] % 48, rest.size());
  std::string path(rest.substr(0, n));
  std::string_view content = rest.substr(n);

  (void)tovra::tomlEntryCommand(content);
  std::string removed = tovra::setTOMLEntry(content, "");
  if (!removed.empty() && removed.back() != '\n') fail("the result does not end with a newline");
  if (path.empty()) return 0;

  std::string added = tovra::setTOMLEntry(content, path);
  if (added.empty() || added.back() != '\n') fail("the result does not end with a newline");
  // A last line that ends in a lone carriage return becomes "\r\n" once its newline is added,
  // and the file then counts as one with "\r\n" endings: only such files change kind.
  if (!content.empty() && content.back() == '\r') return 0;
  if (tovra::setTOMLEntry(added, path) != added) fail("setting the table again changed the file");
  // A path that is written as a JSON string must be valid UTF-8 to read back the same.
  bool literal = path.find('\'') == std::string::npos && path.find('\n') == std::string::npos;
  if ((literal || validUTF8(path)) && tovra::tomlEntryCommand(added) != path) fail("the command read back differs:", path);
  if ((content.find("\r\n") != std::string_view::npos) != (added.find("\r\n") != std::string::npos)) {
    fail("line endings changed kind");
  }
  return 0;
}
