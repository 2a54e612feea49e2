/*
 * Turns typed arguments into text by a %-style format string, and writes doubles and quoted
 * strings on their own. vformat only prepares a string for vformatTo, which walks the format once,
 * takes the arguments in order and sends each one either straight out through appendDefault or
 * through a temporary piece that pad widens. Mistakes in a format are not raised as errors but
 * show in the output as marks that start with "%!".
 */
#include "base/format.h"

#include "base/utf8.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace tovra {

namespace {

int32_t decodeRune(std::string_view s, size_t i, size_t& len) { return utf8::decode(s, i, len); }

bool printableRune(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if ((r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) || (r >= 0x2060 && r <= 0x2064)) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  // The mask drops the lowest bit and the plane, so this catches the last two code points of each
  // plane, such as U+FFFF and U+1FFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  return true;
}

// Width counts bytes, not characters, and a piece longer than the width goes out uncut.
void pad(std::string& out, std::string_view piece, int width, bool left, char fill) {
  int n = static_cast<int>(piece.size());
  if (left) {
    out += piece;
    if (width > n) out.append(width - n, ' ');
    return;
  }
  if (width > n) {
    // The sign goes before the zeros: "-5" at width 4 becomes "-005".
    if (fill == '0' && !piece.empty() && (piece[0] == '-' || piece[0] == '+')) {
      out += piece[0];
      out.append(width - n, '0');
      out += piece.substr(1);
      return;
    }
    out.append(width - n, fill);
  }
  out += piece;
}

std::string intText(const formatArg& a) {
  // The argument holds its integer as int64_t, so the cast back is needed: the largest uint64_t
  // would otherwise read -1.
  if (a.kind() == formatArg::argKind::unsignedInt) return std::to_string(static_cast<uint64_t>(a.integer()));
  return std::to_string(a.integer());
}

std::string defaultText(const formatArg& a) {
  switch (a.kind()) {
    case formatArg::argKind::text: return std::string(a.text());
    case formatArg::argKind::signedInt:
    case formatArg::argKind::unsignedInt: return intText(a);
    case formatArg::argKind::floating: return shortestFloat(a.floating());
    case formatArg::argKind::boolean: return a.integer() ? "true" : "false";
    case formatArg::argKind::error: return a.error().text();
  }
  return {};
}

}  // namespace

std::string shortestFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  double a = std::fabs(d);
  // Zero is kept out because it is below 1e-6 and would otherwise be written with an exponent. The
  // upper limit also keeps the fixed form well within the buffer.
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, d, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (sci) {
    // Two-digit negative exponents lose their leading zero: 1e-07 reads 1e-7.
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

std::string quote(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int32_t r = decodeRune(s, i, len);
    // A negative rune marks bytes that do not decode. Just one byte is written as hex and stepped
    // over, so the next one gets its own try.
    if (r < 0) {
      out += "\\x";
      out += hex[static_cast<unsigned char>(s[i]) >> 4];
      out += hex[static_cast<unsigned char>(s[i]) & 15];
      i += 1;
      continue;
    }
    // The quote and the backslash must be handled before the default case, since printableRune
    // accepts both.
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (printableRune(r)) {
          out.append(s.substr(i, len));
        } else if (r < 0x20 || r == 0x7F) {
          out += "\\x";
          out += hex[r >> 4];
          out += hex[r & 15];
        } else if (r < 0x10000) {
          char b[16];
          std::snprintf(b, sizeof b, "\\u%04x", static_cast<unsigned>(r));
          out += b;
        } else {
          char b[16];
          std::snprintf(b, sizeof b, "\\U%08x", static_cast<unsigned>(r));
          out += b;
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

// Gives the same text as defaultText, but writes texts, integers and truth values without a
// temporary string.
void appendDefault(std::string& out, const formatArg& a) {
  switch (a.kind()) {
    case formatArg::argKind::text: out += a.text(); return;
    case formatArg::argKind::signedInt:
    case formatArg::argKind::unsignedInt: {
      // The longest 64-bit integer takes 20 characters, sign included, so to_chars cannot run out
      // of room.
      char b[24];
      auto res = a.kind() == formatArg::argKind::signedInt
                     ? std::to_chars(b, b + sizeof b, a.integer())
                     : std::to_chars(b, b + sizeof b, static_cast<uint64_t>(a.integer()));
      out.append(b, res.ptr);
      return;
    }
    case formatArg::argKind::boolean: out += a.integer() ? "true" : "false"; return;
    default: out += defaultText(a);
  }
}

std::string vformat(std::string_view fmt, const formatArg* args, size_t count) {
  std::string out;
  out.reserve(fmt.size() + 16 * count);
  vformatTo(out, fmt, args, count);
  return out;
}

void vformatTo(std::string& out, std::string_view fmt, const formatArg* args, size_t count) {
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); i++) {
    if (fmt[i] != '%') {
      // With no further "%", find gives npos, which min turns into the end of the format.
      size_t pct = std::min(fmt.find('%', i), fmt.size());
      out.append(fmt, i, pct - i);
      // The loop's own i++ then lands on the "%". pct is greater than i here, so this cannot wrap
      // below zero.
      i = pct - 1;
      continue;
    }
    if (++i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    bool left = false;
    char fill = ' ';
    // Leading zeros are taken as flags, so a width starts at its first nonzero digit: "%08d" gives
    // fill '0' and width 8, while "%10d" gives width 10.
    for (; i < fmt.size() && (fmt[i] == '-' || fmt[i] == '0'); i++) {
      if (fmt[i] == '-') left = true;
      else fill = '0';
    }
    int width = 0;
    for (; i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9'; i++) width = width * 10 + (fmt[i] - '0');
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = fmt[i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // No argument is left for this verb: "%d %d" with only 1 gives "1 %!d(MISSING)".
    if (next >= count) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const formatArg& a = args[next++];
    // Texts, integers and truth values without a width go straight in.
    if (width == 0 && (verb == 's' || verb == 'v' || verb == 'd')) {
      auto k = a.kind();
      bool integer = k == formatArg::argKind::signedInt || k == formatArg::argKind::unsignedInt;
      if (integer || (verb != 'd' && (k == formatArg::argKind::text || k == formatArg::argKind::boolean))) {
        appendDefault(out, a);
        continue;
      }
    }
    std::string piece;
    switch (verb) {
      case 's':
      case 'v': piece = defaultText(a); break;
      case 'd':
        if (a.kind() == formatArg::argKind::signedInt || a.kind() == formatArg::argKind::unsignedInt) piece = intText(a);
        else piece = "%!d(" + defaultText(a) + ")";
        break;
      case 'q': piece = quote(defaultText(a)); break;
      default: piece = std::string("%!") + verb + "(" + defaultText(a) + ")";
    }
    pad(out, piece, width, left, left ? ' ' : fill);
  }
  // Leftover arguments are listed at the end: "%d" with 1, 2 and 3 gives "1%!(EXTRA 2, 3)".
  if (next < count) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < count; k++) {
      if (k > next) out += ", ";
      out += defaultText(args[k]);
    }
    out += ")";
  }
}

}  // namespace tovra
