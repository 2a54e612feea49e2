#include "base/text.h"
#include "setup/settings_json.h"

#include "setup/clients_table.h"

namespace tovra {

namespace {

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool blank(char c) { return jsonSpace(c) || c == '\v' || c == '\f'; }

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && jsonSpace(s[i])) i++;
  return i;
}

// A value laid out one element per line, every line after the first starting with `prefix`.
// Strings and numbers keep their text byte for byte; a value the reader refuses is left as it is.
std::string reindent(const std::string& value, const std::string& prefix) {
  std::string out;
  if (json::indent(value, out, prefix, "  ")) return value;
  return out;
}

bool sameNameFolded(std::string_view a, std::string_view b) { return equalFoldASCII(a, b); }

// The last member whose name matches `name`, exactly or without regard to case, as a decoder
// fills a field of that name (every such member overwrites the field); null when none.
const json::Value* fieldMember(const json::Value& entry, std::string_view name) {
  const json::Value* found = nullptr;
  for (const json::Member& m : entry.members()) {
    // The entry's field names hold only ASCII letters, and no other character folds onto one.
    if (sameNameFolded(m.key, name)) found = &m.value;
  }
  return found;
}

// A list of strings, or none when the value is anything else.
std::optional<std::vector<std::string>> stringList(const json::Value* v) {
  if (!v || !v->isArray()) return std::nullopt;
  std::vector<std::string> out;
  for (const json::Value& item : v->items()) {
    if (!item.isString()) return std::nullopt;
    out.push_back(item.str());
  }
  return out;
}

// One "tovra" entry: its command (a string, or the first of a non-empty string array whose rest
// goes before "args"), its "args" and its "env" object's string members. None when the entry has
// no usable command.
std::optional<serverEntry> entryFields(const std::string& raw) {
  json::Value entry;
  if (json::parse(raw, entry) || !entry.isObject()) return std::nullopt;
  const json::Value* command = fieldMember(entry, "command");
  if (!command) return std::nullopt;
  serverEntry e;
  if (command->isString()) {
    e.Command = command->str();
  } else {
    std::optional<std::vector<std::string>> words = stringList(command);
    if (!words || words->empty()) return std::nullopt;
    e.Command = words->front();
    e.Args.assign(words->begin() + 1, words->end());
  }
  if (std::optional<std::vector<std::string>> args = stringList(fieldMember(entry, "args"))) {
    e.Args.insert(e.Args.end(), args->begin(), args->end());
  }
  if (const json::Value* env = fieldMember(entry, "env"); env && env->isObject()) {
    for (const json::Member& m : env->members()) {
      if (m.value.isString()) e.Env.push_back(m.key + "=" + m.value.str());
    }
  }
  if (const json::Value* cwd = fieldMember(entry, "cwd"); cwd && cwd->isString()) e.Cwd = cwd->str();
  return e;
}

// The last member with this name, which is the one a JSON reader keeps; null when none.
const member* lastNamed(const std::vector<member>& members, std::string_view name) {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == name) return &*it;
  }
  return nullptr;
}

}  // namespace

std::string stripJSONComments(std::string_view content) {
  std::string out;
  out.reserve(content.size());
  bool inString = false;
  size_t i = 0;
  const size_t n = content.size();
  while (i < n) {
    char c = content[i];
    if (inString) {
      out += c;
      if (c == '\\' && i + 1 < n) {
        out += content[i + 1];
        i += 2;
        continue;
      }
      if (c == '"') inString = false;
      i++;
      continue;
    }
    if (c == '"') {
      inString = true;
      out += c;
      i++;
      continue;
    }
    if (c == '/' && i + 1 < n && content[i + 1] == '/') {
      size_t nl = content.find('\n', i + 2);
      if (nl == std::string_view::npos) break;
      out += '\n';
      i = nl + 1;
      continue;
    }
    if (c == '/' && i + 1 < n && content[i + 1] == '*') {
      size_t close = content.find("*/", i + 2);
      if (close == std::string_view::npos) break;
      i = close + 2;
      continue;
    }
    out += c;
    i++;
  }
  return out;
}

bool hasJSONComments(std::string_view content) { return stripJSONComments(content) != content; }

std::string blankTrailingCommas(std::string_view content) {
  std::string out(content);
  bool inString = false;
  for (size_t i = 0; i < out.size(); i++) {
    char c = out[i];
    if (inString) {
      if (c == '\\') {
        i++;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == ',') {
      size_t next = i + 1;
      while (next < out.size() && blank(out[next])) next++;
      if (next < out.size() && (out[next] == '}' || out[next] == ']')) out[i] = ' ';
    }
  }
  return out;
}

Error readObject(std::string_view content, std::vector<member>& out) {
  out.clear();
  size_t i = 0;
  while (i < content.size() && blank(content[i])) i++;
  if (i == content.size()) return {};

  i = skipSpace(content, 0);
  if (i == content.size() || content[i] != '{') {
    // The first token decides: a well-formed token other than "{" is not an object; a broken
    // one is the reader's syntax error. An array is known from its bracket alone.
    if (i < content.size() && content[i] == '[') return Error("not a JSON object");
    json::Value first;
    size_t end = 0;
    if (Error err = json::parsePrefix(content, first, end)) return err;
    return Error("not a JSON object");
  }

  json::Value object;
  size_t end = 0;
  if (Error err = json::parsePrefix(content, object, end)) return err;
  if (skipSpace(content, end) != content.size()) return Error("text after the JSON object");

  // Split again, as views, for the names as written: decoding and encoding a name again would
  // change it ("a\ud800" and "a\udbff" would both become "a\ufffd", two settings made one).
  std::vector<json::RawMember> raw;
  if (Error err = json::membersOfValid(content.substr(0, end), raw)) return err;
  out.reserve(raw.size());
  for (json::RawMember& m : raw) out.push_back(member{std::move(m.key), std::string(m.value), std::string(m.rawKey)});
  return {};
}

std::string writeObject(const std::vector<member>& members, std::string_view indent) {
  if (members.empty()) return "{}";
  const std::string inner = std::string(indent) + "  ";
  std::string out = "{\n";
  for (size_t i = 0; i < members.size(); i++) {
    out += inner;
    out += members[i].rawKey.empty() ? json::quoteString(members[i].key, true) : members[i].rawKey;
    out += ": ";
    out += reindent(members[i].value, inner);
    if (i + 1 < members.size()) out += ',';
    out += '\n';
  }
  out += indent;
  out += '}';
  return out;
}

Error setJSONEntry(std::string_view content, std::string_view key, const std::optional<json::Value>& entry,
                   std::string& out) {
  std::vector<member> doc;
  if (Error err = readObject(content, doc)) return err;

  long keyAt = -1;
  for (size_t i = 0; i < doc.size(); i++) {
    if (doc[i].key == key) keyAt = static_cast<long>(i);
  }
  std::vector<member> servers;
  if (keyAt >= 0) {
    if (Error err = readObject(doc[keyAt].value, servers)) return Error::wrap(err, key);
  }

  // The app reads the last "tovra"; an earlier one would only hide a stale command from the
  // state shown, so setting keeps one, where the one read was, and removing takes them all.
  long entryAt = -1;
  for (size_t i = 0; i < servers.size(); i++) {
    if (servers[i].key == serverName) entryAt = static_cast<long>(i);
  }
  if (!entry && entryAt < 0) {
    out.assign(content);
    return {};
  }
  if (entry) {
    std::string encoded;
    if (Error err = json::encode(*entry, encoded)) return err;
    if (entryAt < 0) {
      servers.push_back(member{std::string(serverName), std::move(encoded), {}});
      entryAt = static_cast<long>(servers.size()) - 1;
    } else {
      servers[entryAt].value = std::move(encoded);
    }
  }
  std::vector<member> kept;
  kept.reserve(servers.size());
  for (size_t i = 0; i < servers.size(); i++) {
    if (servers[i].key != serverName || (entry && static_cast<long>(i) == entryAt)) kept.push_back(std::move(servers[i]));
  }
  servers = std::move(kept);

  std::string serversText = writeObject(servers);
  if (keyAt < 0) {
    doc.push_back(member{std::string(key), std::move(serversText), {}});
  } else {
    doc[keyAt].value = std::move(serversText);
  }
  out = writeObject(doc) + "\n";
  return {};
}

std::optional<serverEntry> jsonEntry(std::string_view content, std::string_view key) {
  std::vector<member> doc;
  if (readObject(stripJSONComments(content), doc)) return std::nullopt;
  // The entry the app itself reads: a JSON reader keeps the last of members with one name.
  const member* top = lastNamed(doc, key);
  if (!top) return std::nullopt;
  std::vector<member> servers;
  if (readObject(top->value, servers)) return std::nullopt;
  const member* own = lastNamed(servers, serverName);
  if (!own) return std::nullopt;
  return entryFields(own->value);
}

std::string jsonEntryCommand(std::string_view content, std::string_view key) {
  std::optional<serverEntry> e = jsonEntry(content, key);
  return e ? e->Command : std::string();
}

}  // namespace tovra
