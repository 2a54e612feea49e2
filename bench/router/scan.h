// Reading an answer line's top-level members without parsing it: the host looks only at "id",
// "result" and "error", and skips strings in bulk, so that its own cost stays small beside the
// figures it measures (a picture answer is a 5.6 MB line).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace bench {

constexpr size_t npos = std::string_view::npos;

// The index after the closing quote of the JSON string that opens at s[at], or npos.
inline size_t skipString(std::string_view s, size_t at) {
  for (size_t from = at + 1; from < s.size();) {
    const void* q = std::memchr(s.data() + from, '"', s.size() - from);
    if (!q) return npos;
    size_t quote = static_cast<size_t>(static_cast<const char*>(q) - s.data());
    size_t k = quote;
    while (k > at + 1 && s[k - 1] == '\\') k--;
    if ((quote - k) % 2 == 0) return quote + 1;
    from = quote + 1;
  }
  return npos;
}

inline size_t skipBlanks(std::string_view s, size_t at) {
  while (at < s.size() && (s[at] == ' ' || s[at] == '\t' || s[at] == '\r' || s[at] == '\n')) at++;
  return at;
}

// The index after the JSON value that starts at s[at], or npos.
inline size_t skipValue(std::string_view s, size_t at) {
  if (at >= s.size()) return npos;
  if (s[at] == '"') return skipString(s, at);
  if (s[at] == '{' || s[at] == '[') {
    int depth = 0;
    while (at < s.size()) {
      char c = s[at];
      if (c == '"') {
        at = skipString(s, at);
        if (at == npos) return npos;
        continue;
      }
      if (c == '{' || c == '[') depth++;
      if ((c == '}' || c == ']') && --depth == 0) return at + 1;
      at++;
    }
    return npos;
  }
  while (at < s.size() && !std::strchr(",}] \t\r\n", s[at])) at++;
  return at;
}

// The top-level members of a reply that the host reads; empty views when absent.
struct replyView {
  std::string_view id, result, error;
  bool ok = false;  // the line is an object whose members could be walked
};

inline replyView readReply(std::string_view line) {
  replyView r;
  size_t at = skipBlanks(line, 0);
  if (at >= line.size() || line[at] != '{') return r;
  at = skipBlanks(line, at + 1);
  if (at < line.size() && line[at] == '}') {
    r.ok = true;
    return r;
  }
  while (at < line.size() && line[at] == '"') {
    size_t keyEnd = skipString(line, at);
    if (keyEnd == npos) return r;
    std::string_view key = line.substr(at + 1, keyEnd - at - 2);
    at = skipBlanks(line, keyEnd);
    if (at >= line.size() || line[at] != ':') return r;
    size_t start = skipBlanks(line, at + 1);
    size_t end = skipValue(line, start);
    if (end == npos) return r;
    std::string_view value = line.substr(start, end - start);
    if (key == "id") r.id = value;
    else if (key == "result") r.result = value;
    else if (key == "error") r.error = value;
    at = skipBlanks(line, end);
    if (at < line.size() && line[at] == '}') {
      r.ok = true;
      return r;
    }
    if (at >= line.size() || line[at] != ',') return r;
    at = skipBlanks(line, at + 1);
  }
  return r;
}

// A numeric id's value; -1 when it is not a plain non-negative integer.
inline int64_t idNumber(std::string_view id) {
  if (id.empty() || id.size() > 18) return -1;
  int64_t n = 0;
  for (char c : id) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Text as a JSON string, quotes included (the host's own lines and files).
inline std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04x", c);
      out += hex;
      continue;
    }
    out += c;
  }
  return out + "\"";
}

}  // namespace bench
