// libFuzzer target: the shell pattern matcher behind the AI app and engine lookups. The input is
// a pattern and a name, split at the first NUL byte.
// - `matchPattern` agrees with a plain backtracking matcher written from the rules: "*" any run
//   and "?" any one character, neither of them "/"; [classes] with "!" or "^", ranges and "\";
//   "\" quotes the next character; characters are UTF-8, a stray byte is one character.
// - `glob` over a small folder tree finds exactly the paths of the tree whose elements match the
//   pattern's elements.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "fuzz_check.h"
#include "os/files.h"
#include "os/glob.h"

namespace {

using namespace tovra;
using fuzz::check;

struct character {
  std::string_view bytes;
  uint32_t code;  // a stray byte: its own value
};

std::vector<character> characters(std::string_view s) {
  std::vector<character> out;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int32_t r = utf8::decode(s, i, len);
    out.push_back({s.substr(i, len), r < 0 ? static_cast<unsigned char>(s[i]) : static_cast<uint32_t>(r)});
    i += len;
  }
  return out;
}

struct token {
  enum { star, any, literal, set } kind;
  std::string_view bytes;                          // literal
  std::vector<std::pair<uint32_t, uint32_t>> ranges;  // set
  bool negated = false;
};

// The pattern's tokens; none when it is malformed (a "\" at the end, an unclosed class, a
// range whose end comes before its start).
std::optional<std::vector<token>> tokens(std::string_view pattern) {
  std::vector<character> c = characters(pattern);
  std::vector<token> out;
  for (size_t i = 0; i < c.size(); i++) {
    std::string_view b = c[i].bytes;
    if (b == "*") {
      out.push_back({token::star, {}, {}});
    } else if (b == "?") {
      out.push_back({token::any, {}, {}});
    } else if (b == "\\") {
      if (++i == c.size()) return std::nullopt;
      out.push_back({token::literal, c[i].bytes, {}});
    } else if (b == "[") {
      token t{token::set, {}, {}};
      i++;
      if (i < c.size() && (c[i].bytes == "!" || c[i].bytes == "^")) {
        t.negated = true;
        i++;
      }
      auto member = [&](uint32_t& code) {
        if (i < c.size() && c[i].bytes == "\\") i++;
        if (i >= c.size()) return false;
        code = c[i++].code;
        return true;
      };
      for (bool first = true;; first = false) {
        if (i >= c.size()) return std::nullopt;
        if (c[i].bytes == "]" && !first) break;
        uint32_t lo, hi;
        if (!member(lo)) return std::nullopt;
        hi = lo;
        if (i + 1 < c.size() && c[i].bytes == "-" && c[i + 1].bytes != "]") {
          i++;
          if (!member(hi) || hi < lo) return std::nullopt;
        }
        t.ranges.push_back({lo, hi});
      }
      out.push_back(std::move(t));
    } else {
      out.push_back({token::literal, b, {}});
    }
  }
  return out;
}

bool matchOne(const token& t, const character& c) {
  switch (t.kind) {
    case token::any: return c.bytes != "/";
    case token::literal: return t.bytes == c.bytes;
    case token::set: {
      if (c.bytes == "/") return false;
      bool in = false;
      for (auto [lo, hi] : t.ranges) in = in || (lo <= c.code && c.code <= hi);
      return in != t.negated;
    }
    case token::star: break;
  }
  return false;
}

// Whether tokens from k on match the name's characters from j on; memo holds 0 unknown, 1 no, 2 yes.
bool matchFrom(const std::vector<token>& p, size_t k, const std::vector<character>& s, size_t j,
               std::vector<uint8_t>& memo) {
  uint8_t& known = memo[k * (s.size() + 1) + j];
  if (known) return known == 2;
  bool ok;
  if (k == p.size()) {
    ok = j == s.size();
  } else if (p[k].kind == token::star) {
    ok = matchFrom(p, k + 1, s, j, memo) || (j < s.size() && s[j].bytes != "/" && matchFrom(p, k, s, j + 1, memo));
  } else {
    ok = j < s.size() && matchOne(p[k], s[j]) && matchFrom(p, k + 1, s, j + 1, memo);
  }
  known = ok ? 2 : 1;
  return ok;
}

bool reference(std::string_view pattern, std::string_view name) {
  auto p = tokens(pattern);
  if (!p) return false;
  std::vector<character> s = characters(name);
  std::vector<uint8_t> memo((p->size() + 1) * (s.size() + 1), 0);
  return matchFrom(*p, 0, s, 0, memo);
}

// A small tree: plain, dotted, bracketed and non-UTF-8 names, a folder reached through a link
// and a link that leads nowhere. Gives the folder and every path in it.
const std::pair<std::string, std::vector<std::string>>& tree() {
  static const auto* made = [] {
    std::string root = (std::filesystem::temp_directory_path() / "fuzz_glob.XXXXXX").string();
    if (::mkdtemp(root.data()) == nullptr) fuzz::fail("mkdtemp");
    std::atexit([] { std::filesystem::remove_all(tree().first); });
    std::vector<std::string> paths;
    auto add = [&](const std::string& rel, bool folder) {
      std::string p = root + "/" + rel;
      if (folder) {
        ::mkdir(p.c_str(), 0700);
      } else {
        (void)writeFile(p, "x", 0600);
      }
      paths.push_back(p);
    };
    for (const char* f : {"a", "b", "a/x.json", "a/y.json", "a/.hidden", "a/sub", "a/sub/deep"}) {
      add(f, std::string_view(f) == "a" || std::string_view(f) == "b" || std::string_view(f) == "a/sub");
    }
    for (const char* f : {"b/[x]", "b/*", "b/q?", "b/caf\xc3\xa9", "b/\xff", "b/back\\slash", "b/-dash", "b/a-z"}) {
      add(f, false);
    }
    ::symlink("a", (root + "/link").c_str());
    paths.push_back(root + "/link");
    for (const char* f : {"x.json", "y.json", ".hidden", "sub", "sub/deep"}) paths.push_back(root + "/link/" + f);
    ::symlink("nowhere", (root + "/dangling").c_str());
    paths.push_back(root + "/dangling");
    std::sort(paths.begin(), paths.end());
    return new std::pair<std::string, std::vector<std::string>>(root, paths);
  }();
  return *made;
}

// Patterns stay inside the tree: no empty, "." or ".." elements and no leading "/".
bool insideTree(std::string_view pattern) {
  if (pattern.empty()) return false;
  for (const std::string& part : fuzz::split(pattern, '/', 1000)) {
    std::string plain;  // the element with its "\" quotes taken out
    for (size_t i = 0; i < part.size(); i++) {
      if (part[i] == '\\' && i + 1 < part.size()) i++;
      plain += part[i];
    }
    if (part.empty() || plain == "." || plain == "..") return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::text(data, size);
  size_t nul = input.find('\0');
  std::string_view pattern = input.substr(0, nul);
  std::string_view name = nul == std::string_view::npos ? pattern : input.substr(nul + 1);
  if (pattern.size() > 256 || name.size() > 256) return 0;

  check(matchPattern(pattern, name) == reference(pattern, name), "the matcher and the rules disagree");

  if (!insideTree(pattern)) return 0;
  const std::string& root = tree().first;
  const std::vector<std::string>& paths = tree().second;
  const std::string full = root + "/" + std::string(pattern);
  // A path is found when each of its elements matches the pattern's element in its place; the
  // pattern is cut into elements at every "/", even one inside brackets or after a "\".
  const std::vector<std::string> want = [&] {
    std::vector<std::string> out;
    std::vector<std::string> parts = fuzz::split(pattern, '/', 1000);
    for (const std::string& p : paths) {
      std::vector<std::string> names = fuzz::split(std::string_view(p).substr(root.size() + 1), '/', 1000);
      bool found = names.size() == parts.size();
      for (size_t i = 0; found && i < parts.size(); i++) found = matchPattern(parts[i], names[i]);
      if (found) out.push_back(p);
    }
    return out;
  }();
  check(glob(full) == want, "glob and the pattern disagree", full);
  return 0;
}
