// What `doctor` found, as checks, and the two ways it shows them: one line a check marked ✔, ✘
// or –, every ✘ followed by one sentence on what to do; or one JSON document with stable keys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace tovra {

enum class mark { pass, fail, note };

// One check. `Section` and `ID` are stable words that scripts can rely on; `Subject` names what
// a check of many is about (an app's id, a manifest's file name, an AI app in the consent records).
struct check {
  std::string Section;  // "router", "engine", "apps" or "consent"
  std::string ID;       // "router.program", "app.start", ...
  std::string Subject;  // may be empty
  mark Mark = mark::note;
  std::string Text;     // the line's words
  std::string Fix;      // with ✘: one sentence on what to do
  json::Value Facts = json::Value::map();  // what was found, for scripts; left out when empty
};

struct report {
  std::vector<check> Checks;

  // Adds a check and gives it, so that facts can be added to it.
  check& add(std::string section, std::string id, std::string subject, mark m, std::string text,
             std::string fix = {});
  // True when any check failed: the command's exit code is then 1.
  bool failed() const;
};

// The lines of the report under a heading for each section; with `colour` the marks are coloured
// and the headings bold, else nothing but the text and the three marks.
std::string reportText(const report& r, bool colour);
// {"ok": ..., "version": ..., "checks": [{"section", "check", "subject", "status", "text", "fix",
// "facts"}, ...]}, "status" being "pass", "fail" or "note"; empty members left out.
json::Value reportJSON(const report& r);

// The command line that runs this program's command `words` on the same router's folder: with
// "-home FOLDER" when the folder came from that flag rather than the environment or the default.
std::string ownCommand(std::string_view words);

// "1 tool", "6 tools".
std::string toolCount(int64_t n);

// Whether standard output (the descriptor) is a terminal and NO_COLOR is not set at all.
bool colourFor(int fd);

}  // namespace tovra
