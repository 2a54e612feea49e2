/*
 * Collects the checks and shows them as lines for a terminal or as one JSON document. Checks are
 * appended through report::add, and both forms read that one list: the text groups it by section,
 * the JSON keeps its order. They share one table for the marks, so a mark's symbol and its JSON
 * word stay together. The other functions help to word the checks and decide on colour.
 */
#include "setup/doctor_report.h"

#include <unistd.h>

#include <cstdlib>

#include "base/format.h"
#include "os/home.h"

namespace tovra {

namespace {

struct sectionName {
  const char* id;
  const char* heading;
};
// This order is the order of the text. A check whose Section is not listed here appears in the
// JSON but not in the text.
constexpr sectionName sections[] = {
    {"router", "The router"}, {"engine", "The engine"}, {"apps", "AI apps"}, {"consent", "Consent"}};

// How each mark is shown: its symbol, its word in JSON and its colour on a terminal.
struct markLook {
  const char* symbol;
  const char* status;
  const char* colour;
};
// The mark's number is the index, so the rows must stay in the order of the enum: pass, fail,
// note.
const markLook& look(mark m) {
  static const markLook looks[] = {
      {"\u2714", "pass", "\x1b[32m"}, {"\u2718", "fail", "\x1b[31m"}, {"\u2013", "note", "\x1b[2m"}};
  return looks[static_cast<int>(m)];
}

}  // namespace

// The reference points into the vector, and the next add may move its elements; set the facts
// before adding another check.
check& report::add(std::string section, std::string id, std::string subject, mark m, std::string text,
                   std::string fix) {
  check c;
  c.Section = std::move(section);
  c.ID = std::move(id);
  c.Subject = std::move(subject);
  c.Mark = m;
  c.Text = std::move(text);
  c.Fix = std::move(fix);
  Checks.push_back(std::move(c));
  return Checks.back();
}

bool report::failed() const {
  for (const check& c : Checks) {
    if (c.Mark == mark::fail) return true;
  }
  return false;
}

std::string reportText(const report& r, bool colour) {
  const std::string reset = colour ? "\x1b[0m" : "";
  std::string out;
  for (const sectionName& s : sections) {
    bool heading = false;
    for (const check& c : r.Checks) {
      if (c.Section != s.id) continue;
      // The heading waits for the section's first check, so a section without checks leaves
      // neither a heading nor a blank line.
      if (!heading) {
        if (!out.empty()) out += '\n';
        out += colour ? "\x1b[1m" + std::string(s.heading) + reset : std::string(s.heading);
        out += '\n';
        heading = true;
      }
      out += colour ? look(c.Mark).colour + std::string(look(c.Mark).symbol) + reset : std::string(look(c.Mark).symbol);
      out += ' ';
      if (!c.Subject.empty()) out += c.Subject + ": ";
      out += c.Text;
      out += '\n';
      // The text shows advice only for failures, while the JSON gives any Fix that is not empty.
      if (c.Mark == mark::fail && !c.Fix.empty()) out += "  " + c.Fix + "\n";
    }
  }
  return out;
}

json::Value reportJSON(const report& r) {
  json::Value list = json::Value::array();
  for (const check& c : r.Checks) {
    json::Value v = json::Value::object();
    v.set("section", c.Section).set("check", c.ID);
    if (!c.Subject.empty()) v.set("subject", c.Subject);
    v.set("status", look(c.Mark).status).set("text", c.Text);
    if (!c.Fix.empty()) v.set("fix", c.Fix);
    if (!c.Facts.members().empty()) v.set("facts", c.Facts);
    list.push(std::move(v));
  }
  json::Value doc = json::Value::object();
  doc.set("ok", !r.failed()).set("version", std::string(routerVersion)).set("checks", std::move(list));
  return doc;
}

std::string ownCommand(std::string_view words) {
  const std::string home = routerHome();
  // The folder is the one used without the flag, so the short command reaches it.
  if (home == mcpHome("")) return "tovra-mcp " + std::string(words);
  // An empty folder is not plain and is written as '', so that -home still gets an argument.
  bool plain = !home.empty();
  for (char c : home) {
    plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                      c == '.' || c == '_' || c == '-');
  }
  std::string quoted;
  if (plain) {
    quoted = home;
  } else {
    quoted.push_back('\'');
    for (char c : home) {
      // A single quote cannot stand inside single quotes, so it closes them, adds an escaped quote
      // and reopens them: /tmp/it's becomes '/tmp/it'\''s'.
      if (c == '\'') {
        quoted.append("'\\''");
      } else {
        quoted.push_back(c);
      }
    }
    quoted.push_back('\'');
  }
  return "tovra-mcp -home " + quoted + " " + std::string(words);
}

std::string toolCount(int64_t n) { return format("%d %s", n, n == 1 ? "tool" : "tools"); }

bool colourFor(int fd) {
  // The variable's presence is enough, even with an empty value.
  if (std::getenv("NO_COLOR")) return false;
  return ::isatty(fd) == 1;
}

}  // namespace tovra
