#include "os/glob.h"

#include <dirent.h>

#include <algorithm>
#include <cstdint>

#include "base/utf8.h"
#include "os/files.h"

namespace tovra {

namespace {

std::string str(std::string_view s) { return std::string(s); }

// Decodes one UTF-8 character at s[i] into r; invalid bytes count as one character each.
size_t decodeChar(std::string_view s, size_t i, uint32_t& r) {
  size_t len;
  int32_t v = utf8::decode(s, i, len);
  r = v < 0 ? static_cast<unsigned char>(s[i]) : static_cast<uint32_t>(v);
  return len;
}

// Reads one class member (a character, or "\" and a character) at p[i]; false when malformed.
bool classMember(std::string_view p, size_t& i, uint32_t& r) {
  if (p[i] == '\\') {
    i++;
    if (i >= p.size()) return false;
  }
  i += decodeChar(p, i, r);
  return true;
}

// Matches the class that starts at p[i] ("[") against the character c; i moves past the "]".
// Gives false for a malformed class. "]" first in the class is a member, as is "-" first or last.
bool matchClass(std::string_view p, size_t& i, uint32_t c, bool& matched) {
  i++;
  bool negate = false;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
    negate = true;
    i++;
  }
  matched = false;
  for (bool first = true;; first = false) {
    if (i >= p.size()) return false;
    if (p[i] == ']' && !first) {
      i++;
      break;
    }
    uint32_t lo;
    if (!classMember(p, i, lo)) return false;
    uint32_t hi = lo;
    if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
      i++;
      if (!classMember(p, i, hi) || hi < lo) return false;
    }
    if (lo <= c && c <= hi) matched = true;
  }
  if (c == '/') matched = false;  // a "/" is matched only by a "/" written in the pattern
  else if (negate) matched = !matched;
  return true;
}

bool validPattern(std::string_view p) {
  for (size_t i = 0; i < p.size();) {
    if (p[i] == '\\') {
      if (i + 1 >= p.size()) return false;
      uint32_t r;
      i += 1 + decodeChar(p, i + 1, r);
    } else if (p[i] == '[') {
      bool matched;
      if (!matchClass(p, i, 0, matched)) return false;
    } else {
      i++;
    }
  }
  return true;
}

// Matches a valid pattern against the whole name. Stars remember only the latest star: since no
// wildcard crosses a "/", each "/" of the name pairs with one written in the pattern, and within
// such a part the latest star is the only one worth moving.
bool matchValid(std::string_view p, std::string_view s) {
  size_t pi = 0, si = 0;
  size_t starP = std::string_view::npos, starS = 0;
  while (si < s.size()) {
    if (pi < p.size()) {
      char pc = p[pi];
      if (pc == '*') {
        starP = ++pi;
        starS = si;
        continue;
      }
      uint32_t c;
      size_t clen = decodeChar(s, si, c);
      bool ok = false;
      size_t next = pi;
      if (pc == '?') {
        ok = c != '/';
        next = pi + 1;
      } else if (pc == '[') {
        matchClass(p, next, c, ok);
      } else {
        size_t lit = pc == '\\' ? pi + 1 : pi;
        uint32_t want;
        size_t llen = decodeChar(p, lit, want);
        next = lit + llen;
        ok = p.substr(lit, llen) == s.substr(si, clen);
      }
      if (ok) {
        pi = next;
        si += clen;
        continue;
      }
    }
    // Mismatch: let the latest star take one more character, unless that is a "/".
    if (starP == std::string_view::npos || s[starS] == '/') return false;
    uint32_t c;
    starS += decodeChar(s, starS, c);
    pi = starP;
    si = starS;
  }
  while (pi < p.size() && p[pi] == '*') pi++;
  return pi == p.size();
}

bool hasMeta(std::string_view p) { return p.find_first_of("*?[\\") != std::string_view::npos; }

std::string unescape(std::string_view p) {
  std::string out;
  for (size_t i = 0; i < p.size(); i++) {
    if (p[i] == '\\' && i + 1 < p.size()) i++;
    out += p[i];
  }
  return out;
}

void globWalk(const std::vector<std::string_view>& parts, size_t k, const std::string& prefix,
              std::vector<std::string>& out) {
  if (k == parts.size()) {
    if (exists(prefix)) out.push_back(prefix);
    return;
  }
  auto join = [&](std::string_view name) { return k == 0 ? str(name) : prefix + "/" + str(name); };
  std::string_view part = parts[k];
  if (!hasMeta(part)) {
    globWalk(parts, k + 1, join(unescape(part)), out);
    return;
  }
  std::string folder = k == 0 ? "." : prefix.empty() ? "/" : prefix;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (matchValid(part, name)) names.emplace_back(name);
  }
  ::closedir(dir);
  for (const auto& name : names) globWalk(parts, k + 1, join(name), out);
}

}  // namespace

bool matchPattern(std::string_view pattern, std::string_view name) {
  return validPattern(pattern) && matchValid(pattern, name);
}

std::vector<std::string> glob(std::string_view pattern) {
  std::vector<std::string> out;
  if (!validPattern(pattern)) return out;
  if (!hasMeta(pattern)) {
    if (exists(pattern)) out.emplace_back(pattern);
    return out;
  }
  // Each element is matched on its own, so each must be a whole pattern by itself: "[a/b]" is
  // cut into "[a" and "b]", which are not, and match nothing.
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t slash = pattern.find('/', start);
    parts.push_back(pattern.substr(start, slash - start));
    if (!validPattern(parts.back())) return out;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  globWalk(parts, 0, "", out);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tovra
