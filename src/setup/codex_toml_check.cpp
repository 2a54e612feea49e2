#include "setup/codex_toml_check.h"

#include <algorithm>

#include "base/format.h"
#include "setup/codex_toml.h"
#include "setup/toml_library.h"

namespace tovra {

namespace {

struct parsed {
  bool valid = false;
  toml::table doc;
  long errorLine = 0;
  long errorColumn = 0;
  std::string error;
};

parsed parse(std::string_view text) {
  toml::parse_result r = toml::parse(text);
  parsed p;
  if (!r) {
    p.errorLine = static_cast<long>(r.error().source().begin.line);
    p.errorColumn = static_cast<long>(r.error().source().begin.column);
    p.error = std::string(r.error().description());
    return p;
  }
  p.valid = true;
  p.doc = std::move(r).table();
  return p;
}

// Whatever Codex finds under the router's name, a table or not.
const toml::node* routerEntry(const toml::table& doc) { return doc["mcp_servers"]["tovra"].node(); }

const toml::table* routerTable(const toml::table& doc) {
  const toml::node* n = routerEntry(doc);
  return n ? n->as_table() : nullptr;
}

std::string commandOf(const toml::table* t) {
  if (!t) return {};
  return std::string((*t)["command"].value_or(std::string_view()));
}

// The strings of an array; the members that are not strings are left out, as Codex cannot use them.
std::vector<std::string> strings(const toml::node_view<const toml::node>& n) {
  std::vector<std::string> out;
  if (const toml::array* a = n.as_array()) {
    for (const toml::node& item : *a) {
      if (std::optional<std::string_view> v = item.value<std::string_view>()) out.emplace_back(*v);
    }
  }
  return out;
}

long lineOf(const toml::node* n) { return n ? static_cast<long>(n->source().begin.line) : 0; }

// The document without the router's entry, and without "mcp_servers" when that held nothing else,
// so that adding the first server or removing the last compares equal.
void dropRouterTable(toml::table& doc) {
  toml::table* servers = doc["mcp_servers"].as_table();
  if (!servers) return;
  servers->erase("tovra");
  if (servers->empty()) doc.erase("mcp_servers");
}

}  // namespace

std::string tomlEntryCommand(std::string_view content) {
  parsed p = parse(content);
  return p.valid ? commandOf(routerTable(p.doc)) : std::string();
}

codexSettings readCodexSettings(std::string_view content) {
  parsed p = parse(content);
  codexSettings c;
  c.valid = p.valid;
  c.errorLine = p.errorLine;
  c.errorColumn = p.errorColumn;
  c.error = p.error;
  const toml::table* t = p.valid ? routerTable(p.doc) : nullptr;
  if (!t || commandOf(t).empty()) return c;
  serverEntry e;
  e.Command = commandOf(t);
  e.Args = strings((*t)["args"]);
  if (const toml::table* env = (*t)["env"].as_table()) {
    for (const auto& [key, value] : *env) {
      if (std::optional<std::string_view> v = value.value<std::string_view>()) {
        e.Env.push_back(std::string(key.str()) + "=" + std::string(*v));
      }
    }
  }
  e.EnvVars = strings((*t)["env_vars"]);
  e.Cwd = std::string((*t)["cwd"].value_or(std::string_view()));
  c.entry = std::move(e);
  return c;
}

tomlEdit editTOMLEntry(std::string_view content, std::string_view routerPath, const std::vector<std::string>& envVars) {
  tomlEdit e;
  parsed before = parse(content);
  if (!before.valid) {
    e.line = before.errorLine;
    e.why = "the file is not valid TOML (" + before.error + ")";
    return e;
  }

  // What was asked: the router's table as it is written, read back (a path that TOML cannot hold
  // reads back as another command or not at all), or no table.
  const bool adding = !routerPath.empty();
  parsed asked = parse(adding ? tomlTable(routerPath, envVars) : std::string());
  const toml::table* wanted = routerTable(asked.doc);
  if (adding && commandOf(wanted) != routerPath) wanted = nullptr;
  auto holdsAsked = [&](const toml::table& doc) {
    const toml::table* t = routerTable(doc);
    return adding ? (t && wanted && *t == *wanted) : !routerEntry(doc);
  };

  // Where the user looks: the router's table as Codex reads it, else the header the line edit
  // found, else the servers table, else the end of the file where the table would go.
  e.line = lineOf(routerEntry(before.doc));
  if (e.line == 0) e.line = tomlBlockLine(content);
  if (e.line == 0) e.line = lineOf(before.doc.get("mcp_servers"));
  if (e.line == 0) e.line = static_cast<long>(std::count(content.begin(), content.end(), '\n')) + 1;
  const bool alreadyThere = holdsAsked(before.doc);

  std::string text = setTOMLEntry(content, routerPath, envVars);
  parsed after = parse(text);
  if (!after.valid) {
    e.why = "the file would not be valid TOML after the change (" + after.error + ")";
  } else if (!holdsAsked(after.doc)) {
    e.why = adding ? "Codex would not read the router's table from the changed file as tovra writes it"
                   : "Codex would still find mcp_servers.tovra in the changed file";
  } else if (long lost = lostCommentLine(content, text); lost > 0) {
    // A TOML parser does not see comments, and the user's may hold what they keep for later (a
    // server commented out, with its key): the line edit must leave every one outside the table.
    e.why = format("the comment on line %d would be lost", lost);
  } else {
    dropRouterTable(before.doc);
    dropRouterTable(after.doc);
    if (before.doc == after.doc) {
      e.result = tomlEdit::write;
      e.text = std::move(text);
      e.line = 0;
      return e;
    }
    e.why = "other settings in the file would change";
  }
  if (alreadyThere) {
    e.result = tomlEdit::keep;
    e.line = 0;
    e.why.clear();
  }
  return e;
}

}  // namespace tovra
