// libFuzzer target: Codex's TOML table. The first byte sets how many of the next bytes are the
// router's path (its value modulo 48) and which form of the table is written (macOS or Linux);
// the rest is the file. Nothing crashes; setting the table is stable; the line edit keeps every
// comment line outside the router's table; an edit that is written always gives text that a
// TOML parser reads with exactly the router's table, or none.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "setup/codex_toml.h"
#include "setup/codex_toml_check.h"
#include "setup/toml_library.h"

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

// Checked apart from the router's own check: the text parses, and holds the router's table with
// the path's command and the form's variables, or no such table when path is empty.
void checkWritten(std::string_view text, std::string_view path, const std::vector<std::string>& envVars) {
  toml::parse_result r = toml::parse(text);
  if (!r) fail("a written edit is not valid TOML:", r.error().description());
  const toml::node_view<const toml::node> table = std::as_const(r.table())["mcp_servers"]["tovra"];
  if (path.empty()) {
    if (table) fail("a removal left a router's table");
    return;
  }
  const toml::table* t = table.as_table();
  if (!t) fail("a written edit has no router's table");
  if ((*t)["command"].value_or(std::string_view()) != path) fail("the written command differs:", path);
  const toml::array* vars = (*t)["env_vars"].as_array();
  if ((vars ? vars->size() : 0) != envVars.size()) fail("the written env_vars differ");
  for (size_t i = 0; i < envVars.size(); i++) {
    if ((*vars)[i].value_or(std::string_view()) != envVars[i]) fail("the written env_vars differ");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t n = std::min<size_t>(data[0] % 48, rest.size());
  const std::vector<std::string>& envVars =
      (data[0] / 48) % 2 ? tovra::codexDialogVariables().Linux : tovra::codexDialogVariables().Mac;
  std::string path(rest.substr(0, n));
  std::string_view content = rest.substr(n);

  (void)tovra::tomlEntryCommand(content);
  std::string removed = tovra::setTOMLEntry(content, "", envVars);
  if (!removed.empty() && removed.back() != '\n') fail("the result does not end with a newline");
  if (tovra::lostCommentLine(content, removed) != 0) fail("removing lost a comment line");
  tovra::tomlEdit removal = tovra::editTOMLEntry(content, "", envVars);
  if (removal.result == tovra::tomlEdit::write) {
    if (removal.text != removed) fail("the removal written is not the line edit");
    checkWritten(removal.text, "", envVars);
  } else if (removal.result == tovra::tomlEdit::keep && !tovra::tomlEntryCommand(content).empty()) {
    fail("a removal kept a file with a router's command");
  }
  if (path.empty()) return 0;

  std::string added = tovra::setTOMLEntry(content, path, envVars);
  if (added.empty() || added.back() != '\n') fail("the result does not end with a newline");
  if (tovra::lostCommentLine(content, added) != 0) fail("adding lost a comment line");
  tovra::tomlEdit addition = tovra::editTOMLEntry(content, path, envVars);
  if (addition.result == tovra::tomlEdit::write) {
    if (addition.text != added) fail("the addition written is not the line edit");
    checkWritten(addition.text, path, envVars);
  } else if (addition.result == tovra::tomlEdit::keep && tovra::tomlEntryCommand(content) != path) {
    fail("an addition kept a file without the router's command");
  }
  // Any path that TOML can hold goes into an empty file.
  if (validUTF8(path) && tovra::editTOMLEntry("", path, envVars).result != tovra::tomlEdit::write) {
    fail("the table could not be written into an empty file:", path);
  }

  // A last line that ends in a lone carriage return becomes "\r\n" once its newline is added,
  // and the file then counts as one with "\r\n" endings: only such files change kind.
  if (!content.empty() && content.back() == '\r') return 0;
  if (tovra::setTOMLEntry(added, path, envVars) != added) fail("setting the table again changed the file");
  if ((content.find("\r\n") != std::string_view::npos) != (added.find("\r\n") != std::string::npos)) {
    fail("line endings changed kind");
  }
  return 0;
}
