#include "json/write.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/format.h"
#include "base/utf8.h"
#include "json/bytes.h"
#include "json/parse.h"
#include "json/scan.h"

namespace tovra::json {

using namespace detail;

// ---- writing ----

namespace {

const char hexDigits[] = "0123456789abcdef";

// What the writer puts in a literal for a character that it escapes: one of the first 0x80 that is
// not plain (see plainTable), U+2028 or U+2029; empty for a character that it writes as it stands.
std::string_view escapeOf(int32_t c, bool html, char (&buf)[6]) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case 0x2028: return "\\u2028";
    case 0x2029: return "\\u2029";
    default: break;
  }
  if (c >= 0x20 && !(html && (c == '<' || c == '>' || c == '&'))) return {};
  std::memcpy(buf, "\\u00", 4);
  buf[4] = hexDigits[c >> 4];
  buf[5] = hexDigits[c & 15];
  return std::string_view(buf, 6);
}

void appendString(std::string& out, std::string_view s, bool html) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const bool* plain = html ? plainHTML.plain : plainText.plain;
  char buf[6];
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (plain[c]) {
      i = plainRunEnd(s, i + 1, html);
      continue;
    }
    if (c < 0x80) {
      out.append(s, start, i - start);
      out += escapeOf(c, html, buf);
      i++;
      start = i;
      continue;
    }
    size_t len;
    int32_t r = utf8::decode(s, i, len);
    if (r < 0) {
      out.append(s, start, i - start);
      out += "\\ufffd";
      i += 1;
      start = i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out.append(s, start, i - start);
      out += escapeOf(r, html, buf);
      i += len;
      start = i;
      continue;
    }
    i += len;
  }
  out.append(s, start, s.size() - start);
  out += '"';
}

Error encodeValue(const Value& v, std::string& out, bool html) {
  switch (v.type()) {
    case Type::Null: out += "null"; return {};
    case Type::Bool: out += v.boolean() ? "true" : "false"; return {};
    case Type::Number:
      if (v.fromText()) {
        out += v.str();
        return {};
      }
      if (!valid(v.str())) return Error("json: invalid number literal " + quote(v.str()));
      out += v.str();
      return {};
    case Type::String:
      if (v.fromText()) return compact(v.raw(), out, html);
      appendString(out, v.str(), html);
      return {};
    case Type::Raw:
      if (v.rawText().empty()) {
        out += "null";
        return {};
      }
      if (Error err = compact(v.rawText(), out, html)) return Error::wrap(err, "json: error calling MarshalJSON for raw value");
      return {};
    case Type::Array: {
      if (v.fromText()) return compact(v.raw(), out, html);
      out += '[';
      bool first = true;
      for (const auto& item : v.items()) {
        if (!first) out += ',';
        first = false;
        if (Error err = encodeValue(item, out, html)) return err;
      }
      out += ']';
      return {};
    }
    case Type::Object: {
      if (v.fromText()) return compact(v.raw(), out, html);
      std::vector<const Member*> order;
      order.reserve(v.members().size());
      for (const auto& m : v.members()) order.push_back(&m);
      if (v.sortedKeys()) {
        std::stable_sort(order.begin(), order.end(), [](const Member* a, const Member* b) { return a->key < b->key; });
      }
      out += '{';
      bool first = true;
      for (const Member* m : order) {
        if (!first) out += ',';
        first = false;
        appendString(out, m->key, html);
        out += ':';
        if (Error err = encodeValue(m->value, out, html)) return err;
      }
      out += '}';
      return {};
    }
  }
  return {};
}

}  // namespace

bool quotesAsIs(std::string_view s, bool escapeHTML) { return plainRunEnd(s, 0, escapeHTML) == s.size(); }

void appendQuoted(std::string& out, std::string_view s, bool escapeHTML) { appendString(out, s, escapeHTML); }

bool literalAsQuoted(std::string_view s, bool escapeHTML) {
  const size_t n = s.size();
  if (n < 2 || s[0] != '"') return false;
  char buf[6];
  for (size_t i = 1;;) {
    i = plainRunEnd(s, i, escapeHTML);
    if (i >= n) return false;
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1 == n;
    if (c == '\\') {
      // The escape must be the one the writer puts for the character it stands for: a \/, an
      // upper-case \u form or a \u form of a character written as it stands is not.
      if (i + 1 >= n) return false;
      int32_t ch = 0;
      size_t len = 2;
      switch (s[i + 1]) {
        case '"': ch = '"'; break;
        case '\\': ch = '\\'; break;
        case 'b': ch = '\b'; break;
        case 'f': ch = '\f'; break;
        case 'n': ch = '\n'; break;
        case 'r': ch = '\r'; break;
        case 't': ch = '\t'; break;
        case 'u':
          if (i + 6 > n) return false;
          for (size_t k = 2; k < 6; k++) {
            int h = hexVal(s[i + k]);
            if (h < 0) return false;
            ch = ch << 4 | h;
          }
          len = 6;
          break;
        default: return false;
      }
      if (s.substr(i, len) != escapeOf(ch, escapeHTML, buf)) return false;
      i += len;
      continue;
    }
    // A control byte, or "<", ">" or "&" while escaping them: the writer escapes it.
    if (c < 0x80) return false;
    size_t len;
    int32_t r = utf8::decode(s, i, len);
    if (r < 0 || !escapeOf(r, escapeHTML, buf).empty()) return false;
    i += len;
  }
}

std::string quoteString(std::string_view s, bool escapeHTML) {
  std::string out;
  appendString(out, s, escapeHTML);
  return out;
}

Error indent(std::string_view text, std::string& out, std::string_view prefix, std::string_view unit) {
  if (!valid(text)) {
    Value v;
    return parse(text, v);
  }
  // White space out of strings goes; strings keep every byte, so that text the router does not
  // own (an app's settings file) comes out as it went in.
  std::string flat;
  flat.reserve(text.size());
  bool quoted = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (quoted) {
      flat += c;
      if (c == '\\') flat += text[++i];
      else if (c == '"') quoted = false;
    } else if (!isSpace(c)) {
      flat += c;
      quoted = c == '"';
    }
  }
  int depth = 0;
  bool inString = false;
  auto newline = [&](int d) {
    out += '\n';
    out += prefix;
    for (int k = 0; k < d; k++) out += unit;
  };
  for (size_t i = 0; i < flat.size(); i++) {
    char c = flat[i];
    if (inString) {
      out += c;
      if (c == '\\') {
        out += flat[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        if (i + 1 < flat.size() && (flat[i + 1] == '}' || flat[i + 1] == ']')) {
          out += flat[++i];
        } else {
          newline(++depth);
        }
        break;
      case '}':
      case ']':
        newline(--depth);
        out += c;
        break;
      case ',':
        out += c;
        newline(depth);
        break;
      case ':':
        out += ": ";
        break;
      default: out += c;
    }
  }
  return {};
}

namespace {

// About the size of v's compact encoding (exact unless strings need escapes), so that the output
// is allocated once: growing it by doubling would copy a large value's bytes, and for a moment
// hold them twice.
size_t sizeHint(const Value& v) {
  switch (v.type()) {
    case Type::Null: return 4;
    case Type::Bool: return 5;
    case Type::Number: return v.str().size();
    case Type::String: return v.fromText() ? v.raw().size() : v.str().size() + 2;
    case Type::Raw: return v.rawText().empty() ? 4 : v.rawText().size();
    case Type::Array: {
      if (v.fromText()) return v.raw().size();
      size_t n = 2;
      for (const auto& item : v.items()) n += sizeHint(item) + 1;
      return n;
    }
    case Type::Object: {
      if (v.fromText()) return v.raw().size();
      size_t n = 2;
      for (const auto& m : v.members()) n += m.key.size() + 4 + sizeHint(m.value);
      return n;
    }
  }
  return 0;
}

}  // namespace

Error encode(const Value& v, std::string& out, const EncodeOptions& opts) {
  if (opts.indent.empty() && opts.prefix.empty()) {
    // Straight into the output: a large value is written once, not built and then copied.
    size_t before = out.size();
    out.reserve(before + sizeHint(v));
    Error err = encodeValue(v, out, opts.escapeHTML);
    if (err) out.resize(before);
    return err;
  }
  std::string flat;
  if (Error err = encodeValue(v, flat, opts.escapeHTML)) return err;
  return indent(flat, out, opts.prefix, opts.indent);
}

std::string encode(const Value& v, const EncodeOptions& opts) {
  std::string out;
  if (encode(v, out, opts)) return {};
  return out;
}

}  // namespace tovra::json
