#include "setup/codex_toml.h"

#include <re2/re2.h>

#include "base/text.h"
#include "json/json.h"

namespace tovra {

namespace {

// Matched byte by byte (Latin-1), so that a line with bytes that are not UTF-8 is read like any
// other: every pattern's literal is ASCII, and its negated classes take any other byte.
RE2::Options patternOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

const RE2& tableHeader() {
  static const RE2 re(R"(^\s*\[)", patternOptions());
  return re;
}

const RE2& ownHeader() {
  static const RE2 re(R"re(^\s*\[\s*mcp_servers\s*\.\s*("tovra"|'tovra'|tovra)\s*(\.[^\]]*)?\]\s*(#.*)?$)re",
                      patternOptions());
  return re;
}

bool matches(const std::string& line, const RE2& re) { return RE2::PartialMatch(line, re); }

std::vector<std::string> splitLines(std::string_view content) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = content.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(content.substr(start));
      return lines;
    }
    lines.emplace_back(content.substr(start, nl - start));
    start = nl + 1;
  }
}

bool whiteOnly(const std::string& line) {
  for (char c : line) {
    if (!isSpaceASCII(c)) return false;
  }
  return true;
}

// A line that holds only a comment: its first non-blank character is "#".
bool commentOnly(const std::string& line) {
  for (char c : line) {
    if (!isSpaceASCII(c)) return c == '#';
  }
  return false;
}

// Follows TOML's values across lines, as far as telling where a key's value ends needs: strings
// of each kind, multi-line ones included, comments, and brackets and braces outside strings. It
// does not check the TOML: a file that is not valid is refused after the edit anyway.
class valueLines {
 public:
  // True while a value begun on an earlier line goes on.
  bool open() const { return mode_ != text::none || depth_ > 0; }

  void line(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
      if (mode_ != text::none) {
        i = closeMultiLine(s, i);
        continue;
      }
      char c = s[i];
      if (c == '#') return;
      if (c == '"' || c == '\'') {
        if (s.substr(i, 3) == std::string_view(c == '"' ? "\"\"\"" : "'''")) {
          mode_ = c == '"' ? text::basic : text::literal;
          i += 3;
          continue;
        }
        for (i++; i < s.size() && s[i] != c; i++) {
          if (c == '"' && s[i] == '\\') i++;
        }
        i++;
        continue;
      }
      if (c == '[' || c == '{') depth_++;
      if ((c == ']' || c == '}') && depth_ > 0) depth_--;
      i++;
    }
  }

 private:
  enum class text { none, basic, literal };

  // Inside a multi-line string at s[i]: past its closing quotes (and up to two more quotes,
  // which belong to the string), or past the end of the line.
  size_t closeMultiLine(std::string_view s, size_t i) {
    const char q = mode_ == text::basic ? '"' : '\'';
    for (; i < s.size(); i++) {
      if (q == '"' && s[i] == '\\') {
        i++;
        continue;
      }
      if (s[i] == q && i + 2 < s.size() && s[i + 1] == q && s[i + 2] == q) {
        i += 3;
        for (int extra = 0; extra < 2 && i < s.size() && s[i] == q; extra++) i++;
        mode_ = text::none;
        return i;
      }
    }
    return i;
  }

  text mode_ = text::none;
  int depth_ = 0;
};

// The content with every "\r\n" made "\n".
std::string withoutCRLF(std::string_view content) {
  std::string text;
  text.reserve(content.size());
  for (size_t i = 0; i < content.size(); i++) {
    if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') continue;
    text += content[i];
  }
  return text;
}

// TOML's literal strings take no control character but the tab (and its basic strings take
// them only escaped).
bool hasControl(std::string_view text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::pair<long, long> tomlBlock(const std::vector<std::string>& lines) {
  long start = -1;
  size_t next = lines.size();  // the next header that is not the router's
  for (size_t i = 0; i < lines.size(); i++) {
    if (start < 0) {
      if (matches(lines[i], ownHeader())) start = static_cast<long>(i);
    } else if (matches(lines[i], tableHeader()) && !matches(lines[i], ownHeader())) {
      next = i;
      break;
    }
  }
  if (start < 0) return {start, static_cast<long>(lines.size())};
  // The block ends with its last key line (or header of a sub-table of its own), with the rest
  // of a value that goes on over lines: the blank and comment lines after that are the user's
  // (a table commented out, a note on what follows), not the router's.
  long end = start + 1;
  valueLines values;
  for (size_t i = static_cast<size_t>(start) + 1; i < next; i++) {
    const bool continued = values.open();
    if (continued || (!whiteOnly(lines[i]) && !commentOnly(lines[i]))) end = static_cast<long>(i) + 1;
    if (!continued && matches(lines[i], ownHeader())) continue;
    values.line(lines[i]);
  }
  return {start, end};
}

long lostCommentLine(std::string_view content, std::string_view edited) {
  const std::vector<std::string> before = splitLines(withoutCRLF(content));
  const std::vector<std::string> after = splitLines(withoutCRLF(edited));
  const auto [start, end] = tomlBlock(before);
  // A last line ending in a lone "\r" gets its "\n" from the edit, which makes that "\r" part of
  // a line end: carriage returns at the end of a line are not compared.
  auto bare = [](std::string_view line) {
    while (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  };
  size_t k = 0;  // comments are looked for in order: each after the one found before it
  for (size_t i = 0; i < before.size(); i++) {
    const long at = static_cast<long>(i);
    if ((start >= 0 && at >= start && at < end) || !commentOnly(before[i])) continue;
    while (k < after.size() && bare(after[k]) != bare(before[i])) k++;
    if (k == after.size()) return at + 1;
    k++;
  }
  return 0;
}

long tomlBlockLine(std::string_view content) {
  return tomlBlock(splitLines(content)).first + 1;
}

std::string tomlString(std::string_view text) {
  if (text.find('\'') == std::string_view::npos && !hasControl(text)) {
    // Appended rather than joined with "+": g++ 12 at -O3 misjudges a literal put in front.
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted.append(1, '\'').append(text).append(1, '\'');
    return quoted;
  }
  // The JSON encoder leaves DEL as it is, which a TOML basic string must escape.
  std::string quoted = json::quoteString(text, true);
  std::string out;
  out.reserve(quoted.size());
  for (char c : quoted) {
    if (c == '\x7f') {
      out += "\\u007f";
    } else {
      out += c;
    }
  }
  return out;
}

const osPaths& codexDialogVariables() {
  static const osPaths vars{
      .Windows = {},
      .Mac = {},
      .Linux = {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"},
  };
  return vars;
}

std::string tomlTable(std::string_view routerPath, const std::vector<std::string>& envVars) {
  std::string table = "[mcp_servers.tovra]\ncommand = " + tomlString(routerPath) + "\nargs = []\n";
  if (envVars.empty()) return table;
  table += "env_vars = [";
  for (size_t i = 0; i < envVars.size(); i++) {
    if (i > 0) table += ", ";
    table += json::quoteString(envVars[i]);
  }
  return table + "]\n";
}

std::string setTOMLEntry(std::string_view content, std::string_view routerPath,
                         const std::vector<std::string>& envVars) {
  const bool crlf = content.find("\r\n") != std::string_view::npos;
  std::vector<std::string> lines = splitLines(withoutCRLF(content));
  auto [start, end] = tomlBlock(lines);

  std::vector<std::string> block;
  if (!routerPath.empty()) {
    block = splitLines(tomlTable(routerPath, envVars));
    block.pop_back();  // the empty text after the table's last line break
  }

  std::vector<std::string> result;
  if (start < 0) {
    result = std::move(lines);
    if (!block.empty()) {
      while (!result.empty() && whiteOnly(result.back())) result.pop_back();
      if (!result.empty()) result.emplace_back();
      result.insert(result.end(), block.begin(), block.end());
    }
  } else {
    // What follows the old block starts after its blank lines; one empty line parts it from a
    // new block.
    while (end < static_cast<long>(lines.size()) && whiteOnly(lines[end])) end++;
    result.assign(lines.begin(), lines.begin() + start);
    result.insert(result.end(), block.begin(), block.end());
    if (!block.empty() && end < static_cast<long>(lines.size())) result.emplace_back();
    result.insert(result.end(), lines.begin() + end, lines.end());
  }

  std::string out;
  for (size_t i = 0; i < result.size(); i++) {
    if (i > 0) out += '\n';
    out += result[i];
  }
  if (!out.empty() && out.back() != '\n') out += '\n';
  if (!crlf) return out;
  std::string withCR;
  withCR.reserve(out.size() + out.size() / 16);
  for (char c : out) {
    if (c == '\n') withCR += '\r';
    withCR += c;
  }
  return withCR;
}

}  // namespace tovra
