#include "json/scan.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "base/format.h"
#include "base/utf8.h"
#include "json/bytes.h"
#include "json/parse.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tovra::json {

using namespace detail;

// Checks JSON text in one pass without building values, and, when given an output, writes it
// compacted as it goes: white space out of strings dropped, strings kept as written except that
// "<", ">", "&" (when asked) and U+2028, U+2029 are escaped and invalid UTF-8 becomes \ufffd.
// Runs of ordinary bytes are copied whole. It only says whether the text is valid; callers that
// need the reason ask `parse`, whose messages are the module's own.
class Scanner {
 public:
  Scanner(std::string_view s, std::string* out, bool html)
      : s_(s), out_(out), html_(html && out) {}  // escaping matters only to what is written

  bool value(int depth) {
    skip();
    if (pos_ >= s_.size()) return false;
    switch (s_[pos_]) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }
  void skip() {
    pos_ = skipSpace(s_, pos_);
  }
  size_t pos() const { return pos_; }
  bool atEnd() const { return pos_ >= s_.size(); }

 private:
  void emit(std::string_view t) {
    if (out_) out_->append(t);
  }
  void emitRange(size_t from, size_t to) {
    if (out_ && to > from) out_->append(s_.data() + from, to - from);
  }

  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    emit(word);
    pos_ += word.size();
    return true;
  }

  bool digits() {
    size_t from = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') pos_++;
    return pos_ > from;
  }

  bool number() {
    size_t start = pos_;
    if (s_[pos_] == '-') pos_++;
    if (pos_ >= s_.size()) return false;
    if (s_[pos_] == '0') {
      pos_++;
    } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
      digits();
    } else {
      return false;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      pos_++;
      if (!digits()) return false;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      pos_++;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) pos_++;
      if (!digits()) return false;
    }
    emitRange(start, pos_);
    return true;
  }

  bool string() {
    size_t run = pos_;  // the opening quote goes out with the first run
    pos_++;
    for (;;) {
      pos_ = plainRunEnd(s_, pos_, html_);
      if (pos_ >= s_.size()) return false;
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        pos_++;
        emitRange(run, pos_);
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        // Escapes stay as written.
        if (pos_ + 1 >= s_.size()) return false;
        char e = s_[pos_ + 1];
        if (e == 'u') {
          if (pos_ + 6 > s_.size()) return false;
          for (size_t k = 2; k < 6; k++) {
            if (hexVal(s_[pos_ + k]) < 0) return false;
          }
          pos_ += 6;
        } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
          pos_ += 2;
        } else {
          return false;
        }
        continue;
      }
      if (c < 0x80) {  // "<", ">" or "&" while escaping them
        emitRange(run, pos_);
        emit(c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026");
        run = ++pos_;
        continue;
      }
      size_t len;
      int32_t r = utf8::decode(s_, pos_, len);
      if (r < 0 || (html_ && (r == 0x2028 || r == 0x2029))) {
        emitRange(run, pos_);
        emit(r < 0 ? "\\ufffd" : r == 0x2028 ? "\\u2028" : "\\u2029");
        pos_ += len;
        run = pos_;
        continue;
      }
      pos_ += len;
    }
  }

  // The opening bracket; true when the container closes at once (both brackets written).
  bool opened(char open, char close) {
    emit(std::string_view(&open, 1));
    pos_++;
    skip();
    if (pos_ >= s_.size() || s_[pos_] != close) return false;
    pos_++;
    emit(std::string_view(&close, 1));
    return true;
  }

  // What follows an element: a comma (another comes), the closing bracket, or anything else.
  enum class next { another, closed, invalid };
  next after(char close) {
    skip();
    if (pos_ >= s_.size()) return next::invalid;
    char c = s_[pos_];
    if (c != ',' && c != close) return next::invalid;
    pos_++;
    emit(std::string_view(&c, 1));
    return c == ',' ? next::another : next::closed;
  }

  bool object(int depth) {
    if (depth >= maxDepth) return false;
    if (opened('{', '}')) return true;
    for (;;) {
      skip();
      if (pos_ >= s_.size() || s_[pos_] != '"' || !string()) return false;
      skip();
      if (pos_ >= s_.size() || s_[pos_] != ':') return false;
      pos_++;
      emit(":");
      skip();
      if (!value(depth + 1)) return false;
      next n = after('}');
      if (n != next::another) return n == next::closed;
    }
  }

  bool array(int depth) {
    if (depth >= maxDepth) return false;
    if (opened('[', ']')) return true;
    for (;;) {
      if (!value(depth + 1)) return false;
      next n = after(']');
      if (n != next::another) return n == next::closed;
    }
  }

  std::string_view s_;
  std::string* out_;
  bool html_;
  size_t pos_ = 0;
};

namespace {

// The reason a text that the scanner refused is not JSON, in the parser's words.
Error whyInvalid(std::string_view text) {
  Value v;
  Error err = parse(text, v);
  return err ? err : Error("invalid JSON");
}

}  // namespace

namespace detail {

namespace {

// Where the next quote, backslash or control byte from `i` on is, or the end: sixteen bytes at a
// time where the machine has the instructions for it, else eight.
size_t stringStop(std::string_view s, size_t i) {
  const size_t n = s.size();
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                     _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v));
    if (auto hit = static_cast<unsigned>(_mm_movemask_epi8(stop)))
      return i + static_cast<size_t>(std::countr_zero(hit));
  }
#else
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (uint64_t odd = byteIs(w, '"') | byteIs(w, '\\') | ((w - everyByte * 0x20) & ~w & highBits))
      return i + (static_cast<size_t>(std::countr_zero(odd)) >> 3);
  }
#endif
  while (i < n && s[i] != '"' && s[i] != '\\' && static_cast<unsigned char>(s[i]) >= 0x20) i++;
  return i;
}

}  // namespace

// The checks of the scanner above without its output: the same texts pass (any byte from 0x80 on
// stands for itself inside a string, as the reader replaces what is not UTF-8), but white space
// and the bytes of strings are passed many at a time, so that checking a message costs a few
// instructions per byte and an indented file (a tool manifest, mostly blanks and text) less.
size_t spaceEnd(std::string_view s, size_t i) {
  const size_t n = s.size();
  // Most runs are none or one blank (after a colon or a comma); indentation is the long kind.
  if (i >= n || !isSpace(s[i])) return i;
  i++;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    __m128i space =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
                     _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))));
    auto other = static_cast<unsigned>(~_mm_movemask_epi8(space)) & 0xFFFFu;
    if (other) return i + static_cast<size_t>(std::countr_zero(other));
  }
#endif
  return skipSpace(s, i);
}

namespace {

// The string check, and, with `track`, whether compacting keeps the string as it is (see
// `compactValueEnd`): while it does so far, the string is passed in runs of bytes that compacting
// keeps, and a byte outside ASCII is read as UTF-8; after that, in the check's own runs.
template <bool track>
size_t stringEnd(std::string_view s, size_t i, bool& asIs) {
  const size_t n = s.size();
  auto stop = [&](size_t k) {
    if constexpr (track) {
      if (asIs) return plainRunEnd(s, k, true);
    }
    return stringStop(s, k);
  };
  for (i = stop(i + 1); i < n; i = stop(i)) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if constexpr (track) {
      if (c >= 0x80) {
        size_t len;
        int32_t r = utf8::decode(s, i, len);
        if (r < 0 || r == 0x2028 || r == 0x2029) asIs = false;
        i += len;
        continue;
      }
      if (c >= 0x20 && c != '\\') {  // "<", ">" or "&", which compacting escapes
        asIs = false;
        i++;
        continue;
      }
    }
    if (c != '\\' || i + 1 >= n) return std::string_view::npos;  // a control byte, or a cut escape
    char e = s[i + 1];
    if (e == 'u') {
      if (i + 6 > n) return std::string_view::npos;
      for (size_t k = 2; k < 6; k++) {
        if (hexVal(s[i + k]) < 0) return std::string_view::npos;
      }
      i += 6;
    } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
      i += 2;
    } else {
      return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

}  // namespace

size_t validStringEnd(std::string_view s, size_t i) {
  bool unused = false;
  return stringEnd<false>(s, i, unused);
}

namespace {

size_t digitsEnd(std::string_view s, size_t i) {
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
  return i;
}

size_t validNumberEnd(std::string_view s, size_t i) {
  constexpr size_t bad = std::string_view::npos;
  if (s[i] == '-') i++;
  if (i >= s.size()) return bad;
  if (s[i] == '0') {
    i++;
  } else if (s[i] >= '1' && s[i] <= '9') {
    i = digitsEnd(s, i);
  } else {
    return bad;
  }
  if (i < s.size() && s[i] == '.') {
    size_t from = ++i;
    if ((i = digitsEnd(s, i)) == from) return bad;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    size_t from = i;
    if ((i = digitsEnd(s, i)) == from) return bad;
  }
  return i;
}

size_t validLiteralEnd(std::string_view s, size_t i, std::string_view word) {
  return s.substr(i, word.size()) == word ? i + word.size() : std::string_view::npos;
}

}  // namespace

namespace {

// The value check, and, with `track`, whether compacting keeps the value as it is: `asIs` is
// cleared at the first white space between tokens or string that compacting changes, and from
// there on the rest is only checked.
template <bool track>
size_t valueEnd(std::string_view s, size_t i, int depth, bool& asIs) {
  constexpr size_t bad = std::string_view::npos;
  if constexpr (track) {
    if (!asIs) return valueEnd<false>(s, i, depth, asIs);
  }
  auto space = [&](size_t k) {
    size_t end = spaceEnd(s, k);
    if constexpr (track) {
      if (end != k) asIs = false;
    }
    return end;
  };
  i = space(i);
  if (i >= s.size()) return bad;
  switch (s[i]) {
    case '"': return stringEnd<track>(s, i, asIs);
    case 't': return validLiteralEnd(s, i, "true");
    case 'f': return validLiteralEnd(s, i, "false");
    case 'n': return validLiteralEnd(s, i, "null");
    case '{': {
      if (depth >= maxDepth) return bad;
      i = space(i + 1);
      if (i < s.size() && s[i] == '}') return i + 1;
      for (;;) {
        if (i >= s.size() || s[i] != '"') return bad;
        if ((i = stringEnd<track>(s, i, asIs)) == bad) return bad;
        i = space(i);
        if (i >= s.size() || s[i] != ':') return bad;
        if ((i = valueEnd<track>(s, i + 1, depth + 1, asIs)) == bad) return bad;
        i = space(i);
        if (i >= s.size()) return bad;
        if (s[i] == '}') return i + 1;
        if (s[i] != ',') return bad;
        i = space(i + 1);
      }
    }
    case '[': {
      if (depth >= maxDepth) return bad;
      i = space(i + 1);
      if (i < s.size() && s[i] == ']') return i + 1;
      for (;;) {
        if ((i = valueEnd<track>(s, i, depth + 1, asIs)) == bad) return bad;
        i = space(i);
        if (i >= s.size()) return bad;
        if (s[i] == ']') return i + 1;
        if (s[i] != ',') return bad;
        i++;
      }
    }
    default: return validNumberEnd(s, i);
  }
}

}  // namespace

size_t validValueEnd(std::string_view s, size_t i, int depth) {
  bool unused = false;
  return valueEnd<false>(s, i, depth, unused);
}

size_t compactValueEnd(std::string_view s, size_t i, int depth, bool& asIs) {
  asIs = true;
  return valueEnd<true>(s, i, depth, asIs);
}

}  // namespace detail

bool valid(std::string_view text) {
  size_t end = validValueEnd(text, 0, 0);
  return end != std::string_view::npos && skipSpace(text, end) == text.size();
}

std::string_view keyText(std::string_view rawKey, std::string& buf) {
  std::string_view inner = rawKey.substr(1, rawKey.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return inner;
  // Escapes can spell any key: only then is the literal decoded.
  if (unquote(rawKey, buf)) buf.clear();
  return buf;
}

namespace {

// A key literal whose bytes are its text: no escape to decode, no byte that the reader would
// replace (bytes that are not UTF-8 become U+FFFD).
bool plainKey(std::string_view literal) {
  for (size_t i = 1; i + 1 < literal.size(); i++) {
    if (!plainASCII(static_cast<unsigned char>(literal[i]))) return false;
  }
  return true;
}

}  // namespace

Error members(std::string_view text, std::vector<RawMember>& out) {
  out.clear();
  Error keyErr;
  bool ok = eachMember(text, [&](std::string_view key, std::string_view value) {
    RawMember m;
    if (plainKey(key)) {
      m.key.assign(key.substr(1, key.size() - 2));  // nothing to decode: checked above
    } else if (Error err = unquote(key, m.key)) {
      if (!keyErr) keyErr = err;
    }
    m.value = value;
    m.rawKey = key;
    out.push_back(std::move(m));
  });
  if (ok) return keyErr;
  out.clear();
  if (!valid(text)) return whyInvalid(text);
  Value v;
  (void)parse(text, v);
  return Error("json: cannot unmarshal " + std::string(typeName(v.type())) + " into an object");
}

size_t detail::skipValid(std::string_view t, size_t i) {
  auto skipString = [&](size_t k) {
    k = quoteOrBackslash(t, k + 1);
    while (k < t.size() && t[k] == '\\') k = quoteOrBackslash(t, k + 2);  // past the escaped character
    return k < t.size() ? k + 1 : t.size();
  };
  if (t[i] == '"') return skipString(i);
  if (t[i] == '{' || t[i] == '[') {
    int depth = 0;
    for (size_t k = i; k < t.size();) {
      char c = t[k];
      if (c == '"') {
        k = skipString(k);
        continue;
      }
      if (c == '{' || c == '[') depth++;
      if (c == '}' || c == ']') {
        if (--depth == 0) return k + 1;
      }
      k++;
    }
    return t.size();
  }
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && !isSpace(t[i])) i++;
  return i;
}

Error membersOfValid(std::string_view text, std::vector<RawMember>& out) {
  out.clear();
  size_t i = skipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return members(text, out);  // the error, in the usual words
  i++;
  for (;;) {
    i = skipSpace(text, i);
    if (i >= text.size() || text[i] == '}') return {};
    size_t keyEnd = skipValid(text, i);
    RawMember m;
    std::string_view key = text.substr(i, keyEnd - i);
    if (plainKey(key)) {
      m.key.assign(key.substr(1, key.size() - 2));
    } else if (Error err = unquote(key, m.key)) {
      return err;
    }
    m.rawKey = key;
    i = keyEnd;
    while (i < text.size() && (isSpace(text[i]) || text[i] == ':')) i++;
    size_t valueEnd = skipValid(text, i);
    m.value = text.substr(i, valueEnd - i);
    out.push_back(std::move(m));
    i = valueEnd;
    while (i < text.size() && (isSpace(text[i]) || text[i] == ',')) i++;
  }
}

const RawMember* lastMember(const std::vector<RawMember>& list, std::string_view key) {
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (it->key == key) return &*it;
  }
  return nullptr;
}

bool hasContent(std::string_view raw) {
  size_t a = 0, b = raw.size();
  while (a < b && isSpace(raw[a])) a++;
  while (b > a && isSpace(raw[b - 1])) b--;
  std::string_view t = raw.substr(a, b - a);
  return !t.empty() && t != "null" && t != "[]" && t != "{}";
}

Error compact(std::string_view text, std::string& out, bool escapeHTML) {
  size_t before = out.size();
  out.reserve(before + text.size());
  Scanner sc(text, &out, escapeHTML);
  bool ok = sc.value(0);
  if (ok) {
    sc.skip();
    ok = sc.atEnd();
  }
  if (ok) return {};
  out.resize(before);
  return whyInvalid(text);
}

namespace {

// Where the string whose opening quote is at `i`, in valid text, ends (past its closing quote),
// when compacting would keep it as it is; npos when it would not. It is passed over in runs of
// plain bytes up to the next quote, backslash, byte outside ASCII or (escaping them) "<", ">",
// "&" (valid text has no control bytes in strings); UTF-8 stays as it is, but for bytes that
// are not UTF-8 and (escaping) U+2028 and U+2029.
size_t keptStringEnd(std::string_view s, size_t i, bool html) {
  const size_t n = s.size();
  for (i++;;) {
    i = plainRunEnd(s, i, html);
    if (i >= n) return n;  // not reached for valid text
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c >= 0x80) {
      size_t len;
      int32_t r = utf8::decode(s, i, len);
      if (r < 0 || (html && (r == 0x2028 || r == 0x2029))) return std::string_view::npos;
      i += len;
      continue;
    }
    if (html && (c == '<' || c == '>' || c == '&')) return std::string_view::npos;
    i++;
  }
}

}  // namespace

std::string_view compacted(std::string_view validText, std::string& buf, bool escapeHTML) {
  // Most texts keep every string as it is, and at most lose white space between tokens (a
  // client that writes ": " and ", "): that is copied around in runs, without the full scanner.
  const std::string_view s = validText;
  const size_t n = s.size();
  buf.clear();
  bool copying = false;
  size_t from = 0;  // the first byte not yet copied
  for (size_t i = 0;;) {
    for (; i < n && s[i] != '"'; i++) {
      if (!isSpace(s[i])) continue;
      if (!copying) buf.reserve(n);
      copying = true;
      buf.append(s, from, i - from);
      from = i + 1;
    }
    if (i >= n) break;
    i = keptStringEnd(s, i, escapeHTML);
    if (i == std::string_view::npos) {
      buf.clear();
      if (compact(validText, buf, escapeHTML)) buf = "null";  // not reached for valid text
      return buf;
    }
  }
  if (!copying) return validText;
  buf.append(s, from, n - from);
  return buf;
}

}  // namespace tovra::json
