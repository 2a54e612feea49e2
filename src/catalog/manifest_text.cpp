#include "catalog/manifest_text.h"

#include <charconv>
#include <cstring>
#include <string>

#include "json/bytes.h"
#include "json/json.h"

namespace tovra {

namespace {

using json::detail::spaceEnd;
constexpr size_t bad = std::string_view::npos;

// One pass over the text: objects are walked member by member, each value either read by the
// caller where it lies or checked and passed over, so that no byte is looked at twice.
class manifestWalk {
 public:
  manifestWalk(std::string_view s, bool checked) : s_(s), checked_(checked) {}

  // Where the value that starts at `i` ends, checked unless the text is known to be valid; bad
  // when it is not a value. `depth` counts the containers around it, as the JSON reader counts.
  size_t value(size_t i, int depth) const {
    return checked_ ? json::detail::skipValid(s_, spaceEnd(s_, i)) : json::detail::validValueEnd(s_, i, depth);
  }

  // Walks the object whose opening brace is at `i`, handing each member's key (decoded when it
  // holds escapes) and where its value starts to `member(key, at, depth)`, which gives where that
  // value ends or bad. Gives where the object ends, or bad.
  template <typename F>
  size_t object(size_t i, int depth, F&& member) {
    if (depth >= json::maxDepth) return bad;
    i = spaceEnd(s_, i + 1);
    if (i < s_.size() && s_[i] == '}') return i + 1;
    for (;;) {
      if (i >= s_.size() || s_[i] != '"') return bad;
      size_t keyEnd = checked_ ? json::detail::skipValid(s_, i) : json::detail::validStringEnd(s_, i);
      if (keyEnd == bad) return bad;
      std::string_view key = json::keyText(s_.substr(i, keyEnd - i), keyBuf_);
      i = spaceEnd(s_, keyEnd);
      if (i >= s_.size() || s_[i] != ':') return bad;
      size_t at = spaceEnd(s_, i + 1);
      if (at >= s_.size()) return bad;
      i = member(key, at, depth + 1);
      if (i == bad) return bad;
      i = spaceEnd(s_, i);
      if (i >= s_.size()) return bad;
      if (s_[i] == '}') return i + 1;
      if (s_[i] != ',') return bad;
      i = spaceEnd(s_, i + 1);
    }
  }

  // A member's value taken where it lies: `view` gets its text, the last of a repeated key counting.
  size_t keep(size_t at, int depth, std::string_view& view) const {
    size_t end = value(at, depth);
    if (end != bad) view = s_.substr(at, end - at);
    return end;
  }

  // The tools of the list that starts at `i` (the list's own value, null included); bad for a
  // list whose items are not all objects of the tool's members with their types.
  size_t tools(size_t i, int depth, std::vector<toolDefinition>& out);

  const std::string_view s_;

 private:
  const bool checked_;
  std::string keyBuf_;
};

bool isNull(std::string_view v) { return v.empty() || v == "null"; }

// Whether a string literal's bytes between its quotes are its text: printable ASCII without an
// escape, eight bytes at a time.
bool literalAsIs(std::string_view inner) {
  using namespace json::detail;
  size_t i = 0;
  for (; i + 8 <= inner.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, inner.data() + i, 8);
    if ((w & highBits) | byteIs(w, '\\')) return false;
  }
  for (; i < inner.size(); i++) {
    if (inner[i] == '\\' || static_cast<unsigned char>(inner[i]) >= 0x80) return false;
  }
  return true;
}

// A text member: false for a value of another type.
bool textValue(std::string_view v, std::string& out) {
  if (isNull(v)) return true;
  if (v.front() != '"') return false;
  std::string_view inner = v.substr(1, v.size() - 2);
  if (literalAsIs(inner)) {
    out.assign(inner);
    return true;
  }
  return !json::unquote(v, out);
}

bool boolValue(std::string_view v, bool& out) {
  if (isNull(v)) return true;
  if (v != "true" && v != "false") return false;
  out = v == "true";
  return true;
}

bool intValue(std::string_view v, int64_t& out) {
  if (isNull(v)) return true;
  int64_t n;
  auto res = std::from_chars(v.data(), v.data() + v.size(), n);
  if (res.ec != std::errc() || res.ptr != v.data() + v.size()) return false;
  out = n;
  return true;
}

size_t manifestWalk::tools(size_t i, int depth, std::vector<toolDefinition>& out) {
  out.clear();
  if (s_.compare(i, 4, "null") == 0) return value(i, depth);
  if (s_[i] != '[' || depth >= json::maxDepth) return bad;
  i = spaceEnd(s_, i + 1);
  if (i < s_.size() && s_[i] == ']') return i + 1;
  for (;;) {
    if (i >= s_.size() || s_[i] != '{') return bad;
    std::string_view name, description, schema, kind, family, isLong, view;
    i = object(i, depth + 1, [&](std::string_view key, size_t at, int d) {
      if (key == "name") return keep(at, d, name);
      if (key == "description") return keep(at, d, description);
      if (key == "inputSchema") return keep(at, d, schema);
      if (key == "kind") return keep(at, d, kind);
      if (key == "family") return keep(at, d, family);
      if (key == "long") return keep(at, d, isLong);
      if (key == "view") return keep(at, d, view);
      return value(at, d);
    });
    if (i == bad) return bad;
    toolDefinition t;
    if (!textValue(name, t.Name) || !textValue(description, t.Description) || !textValue(kind, t.Kind) ||
        !textValue(family, t.Family) || !boolValue(isLong, t.Long) || !textValue(view, t.View)) {
      return bad;
    }
    t.InputSchema.assign(schema);
    out.push_back(std::move(t));
    i = spaceEnd(s_, i);
    if (i >= s_.size()) return bad;
    if (s_[i] == ']') return i + 1;
    if (s_[i] != ',') return bad;
    i = spaceEnd(s_, i + 1);
  }
}

}  // namespace

bool readManifestText(std::string_view text, bool checked, toolManifest& out) {
  manifestWalk w(text, checked);
  std::string_view format, instructions, written, id, name, version, command, args;
  bool owned = false, launched = false;
  size_t i = spaceEnd(text, 0);
  if (i >= text.size() || text[i] != '{') return false;
  // A member of another type ends the walk: the decoder over values reads such a text.
  size_t end = w.object(i, 0, [&](std::string_view key, size_t at, int depth) -> size_t {
    if (key == "format") return w.keep(at, depth, format);
    if (key == "instructions") return w.keep(at, depth, instructions);
    if (key == "written") return w.keep(at, depth, written);
    if (key == "tools") return w.tools(at, depth, out.Tools);
    if (key != "owner") return w.value(at, depth);
    // The last owner counts, whole.
    id = name = version = command = args = {};
    owned = launched = false;
    if (text.compare(at, 4, "null") == 0) return w.value(at, depth);
    if (text[at] != '{') return bad;
    owned = true;
    return w.object(at, depth, [&](std::string_view okey, size_t oat, int odepth) -> size_t {
      if (okey == "id") return w.keep(oat, odepth, id);
      if (okey == "name") return w.keep(oat, odepth, name);
      if (okey == "version") return w.keep(oat, odepth, version);
      if (okey != "launch") return w.value(oat, odepth);
      command = args = {};
      launched = false;
      if (text.compare(oat, 4, "null") == 0) return w.value(oat, odepth);
      if (text[oat] != '{') return bad;
      launched = true;
      return w.object(oat, odepth, [&](std::string_view lkey, size_t lat, int ldepth) -> size_t {
        if (lkey == "command") return w.keep(lat, ldepth, command);
        if (lkey == "args") return w.keep(lat, ldepth, args);
        return w.value(lat, ldepth);
      });
    });
  });
  if (end == bad || spaceEnd(text, end) != text.size()) return false;
  if (!intValue(format, out.Format) || !textValue(instructions, out.Instructions) || !textValue(written, out.Written)) {
    return false;
  }
  if (owned) {
    if (!textValue(id, out.Owner.ID) || !textValue(name, out.Owner.Name) || !textValue(version, out.Owner.Version)) {
      return false;
    }
    if (launched) {
      launchRecord r;
      if (!textValue(command, r.Command) || (!isNull(args) && args != "[]")) return false;
      out.Owner.Launch = std::move(r);
    }
  }
  return true;
}

bool readToolsText(std::string_view text, std::vector<toolDefinition>& out) {
  manifestWalk w(text, false);
  size_t i = spaceEnd(text, 0);
  if (i >= text.size()) return false;
  size_t end = w.tools(i, 0, out);
  return end != bad && spaceEnd(text, end) == text.size();
}

}  // namespace tovra
