#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "base/utf8.h"

namespace tovra::json {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the white space that starts at i ends.
size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isSpace(s[i])) i++;
  return i;
}

std::string charText(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  std::string q = quote(std::string(1, static_cast<char>(c)));
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// Where an offset lies, as an editor shows it: line and column from 1 (columns count characters,
// not bytes) and the offset in bytes from 0.
std::string where(std::string_view text, size_t off) {
  off = std::min(off, text.size());
  int64_t line = 1, column = 1;
  for (size_t i = 0; i < off; i++) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      line++;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      column++;
    }
  }
  return format(" at line %d, column %d (byte offset %d)", line, column, static_cast<int64_t>(off));
}

// Inside a string, bytes that stand for themselves with nothing to check or escape: one table
// without and one with the HTML escapes, looked up a byte at a time in the string loops.
struct plainTable {
  bool plain[256];
  constexpr explicit plainTable(bool html) : plain() {
    for (int c = 0x20; c < 0x80; c++) plain[c] = c != '"' && c != '\\' && !(html && (c == '<' || c == '>' || c == '&'));
  }
};
constexpr plainTable plainText(false), plainHTML(true);

bool plainASCII(unsigned char c) { return plainText.plain[c]; }

// Word-at-a-time tests on eight bytes: whether any byte is zero, is below 0x20 or has its high
// bit set (each exact as a yes or no; which byte it was is left to the byte loop).
constexpr uint64_t everyByte = 0x0101010101010101ULL;
constexpr uint64_t highBits = 0x8080808080808080ULL;
inline uint64_t zeroByte(uint64_t w) { return (w - everyByte) & ~w & highBits; }
inline uint64_t byteIs(uint64_t w, char c) { return zeroByte(w ^ (everyByte * static_cast<unsigned char>(c))); }

// Where the run of plain string bytes that starts at i ends (see plainTable): eight bytes at a
// time while they are all plain, so that long text is checked and copied in bulk.
size_t plainRunEnd(std::string_view s, size_t i, bool html) {
  const bool* plain = html ? plainHTML.plain : plainText.plain;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    uint64_t odd = (w & highBits) | ((w - everyByte * 0x20) & ~w & highBits) | byteIs(w, '"') | byteIs(w, '\\');
    if (html) odd |= byteIs(w, '<') | byteIs(w, '>') | byteIs(w, '&');
    if (odd) break;
  }
  while (i < s.size() && plain[static_cast<unsigned char>(s[i])]) i++;
  return i;
}

// Where the next quote or backslash from i on is, or the end.
size_t quoteOrBackslash(std::string_view s, size_t i) {
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (byteIs(w, '"') | byteIs(w, '\\')) break;
  }
  while (i < s.size() && s[i] != '"' && s[i] != '\\') i++;
  return i;
}

// Editors on some systems put the byte-order mark EF BB BF before a file's text; most JSON
// readers refuse it, so the message names it rather than showing its first byte.
constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Recursive descent over a shared copy of the text, so every value can give its source bytes.
class Parser {
 public:
  explicit Parser(std::shared_ptr<const std::string> src) : src_(std::move(src)), s_(*src_) {}

  // A syntax error at the byte being read, or at `at`; every message says where it is.
  Error syntaxError(const std::string& msg) const { return syntaxErrorAt(msg, pos_); }
  Error syntaxErrorAt(const std::string& msg, size_t at) const { return Error(msg + where(s_, at)); }
  Error unexpectedEnd() const { return syntaxErrorAt("unexpected end of JSON input", s_.size()); }

  Error value(Value& out, int depth) {
    skip();
    if (pos_ >= s_.size()) return unexpectedEnd();
    size_t start = pos_;
    // One result, made in place: this frame is on the stack once per level of nesting.
    Error err = s_[pos_] == '{' ? object(out, depth) : s_[pos_] == '[' ? array(out, depth) : scalar(out);
    if (err) return err;
    out.src_ = src_;
    out.off_ = start;
    out.len_ = pos_ - start;
    return {};
  }

  void skip() {
    pos_ = skipSpace(s_, pos_);
  }
  size_t pos() const { return pos_; }
  bool atEnd() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }

 private:
  Error literal(std::string_view word, Value& out, Type t, bool b) {
    for (size_t k = 0; k < word.size(); k++) {
      if (pos_ + k >= s_.size()) return unexpectedEnd();
      if (s_[pos_ + k] != word[k]) {
        return syntaxErrorAt("invalid character " + charText(s_[pos_ + k]) + " in literal " + std::string(word) +
                                 " (expecting " + charText(word[k]) + ")",
                             pos_ + k);
      }
    }
    pos_ += word.size();
    out.type_ = t;
    out.bool_ = b;
    return {};
  }

  Error digits(bool& any) {
    any = false;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') pos_++, any = true;
    return {};
  }

  Error badNumber() {
    if (pos_ >= s_.size()) return unexpectedEnd();
    return syntaxError("invalid character " + charText(s_[pos_]) + " in numeric literal");
  }

  Error number(Value& out) {
    size_t start = pos_;
    bool any;
    if (s_[pos_] == '-') pos_++;
    if (pos_ >= s_.size()) return unexpectedEnd();
    if (s_[pos_] == '0') {
      pos_++;
    } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
      digits(any);
    } else {
      return badNumber();
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      pos_++;
      digits(any);
      if (!any) return badNumber();
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      pos_++;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) pos_++;
      digits(any);
      if (!any) return badNumber();
    }
    out.type_ = Type::Number;
    out.text_.assign(s_, start, pos_ - start);
    return {};
  }

 public:
  Error string(std::string& out) {
    pos_++;  // opening quote
    out.clear();
    for (;;) {
      if (pos_ >= s_.size()) return unexpectedEnd();
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        pos_++;
        return {};
      }
      if (c < 0x20) return syntaxError("invalid character " + charText(c) + " in string literal");
      if (c == '\\') {
        if (++pos_ >= s_.size()) return unexpectedEnd();
        char e = s_[pos_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            int32_t r;
            if (Error err = hex4(r)) return err;
            if (r >= 0xD800 && r < 0xDC00) {
              // A high surrogate pairs only with an escaped low surrogate right after it.
              if (pos_ + 6 <= s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
                size_t save = pos_;
                pos_ += 2;
                int32_t lo;
                if (Error err = hex4(lo)) return err;
                if (lo >= 0xDC00 && lo < 0xE000) {
                  r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
                } else {
                  pos_ = save;
                  r = utf8::runeError;
                }
              } else {
                r = utf8::runeError;
              }
            } else if (r >= 0xDC00 && r < 0xE000) {
              r = utf8::runeError;
            }
            utf8::append(out, r);
            break;
          }
          default: return syntaxErrorAt("invalid character " + charText(e) + " in string escape code", pos_ - 1);
        }
        continue;
      }
      if (c < 0x80) {
        // A run of plain characters goes in at once.
        size_t end = plainRunEnd(s_, pos_ + 1, false);
        out.append(s_, pos_, end - pos_);
        pos_ = end;
        continue;
      }
      size_t len;
      int32_t r = utf8::decode(s_, pos_, len);
      if (r < 0) {
        utf8::append(out, utf8::runeError);
        pos_ += 1;
      } else {
        out.append(s_, pos_, len);
        pos_ += len;
      }
    }
  }

 private:
  Error hex4(int32_t& r) {
    r = 0;
    for (int k = 0; k < 4; k++) {
      if (pos_ >= s_.size()) return unexpectedEnd();
      int h = hexVal(s_[pos_]);
      if (h < 0) return syntaxError("invalid character " + charText(s_[pos_]) + " in \\u hexadecimal character escape");
      r = r * 16 + h;
      pos_++;
    }
    return {};
  }

  Error tooDeep() { return syntaxError("exceeded max depth"); }

  // A value that holds no other: a string, a literal or a number.
  Error scalar(Value& out) {
    char c = s_[pos_];
    switch (c) {
      case '"':
        out.type_ = Type::String;
        return string(out.text_);
      case 't': return literal("true", out, Type::Bool, true);
      case 'f': return literal("false", out, Type::Bool, false);
      case 'n': return literal("null", out, Type::Null, false);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(out);
        if (s_.compare(pos_, byteOrderMark.size(), byteOrderMark) == 0) {
          return syntaxError("invalid character U+FEFF (a UTF-8 byte-order mark) looking for beginning of value");
        }
        return invalidHere("looking for beginning of value");
    }
  }

  // The error for the character at the reading position. Built out of line, so that its
  // temporaries take no room in the frames of value, object and array, which nest once per
  // level: the deepest document must fit the Mac's 512 KiB thread stacks, sanitizers included.
  [[gnu::noinline, gnu::cold]] Error invalidHere(const char* context) {
    return syntaxError("invalid character " + charText(s_[pos_]) + " " + context);
  }

  // The ":" after an object key, with the white space around it.
  Error colon() {
    skip();
    if (pos_ >= s_.size()) return unexpectedEnd();
    if (s_[pos_] != ':') return invalidHere("after object key");
    pos_++;
    return {};
  }

  Error object(Value& out, int depth) {
    if (depth >= maxDepth) return tooDeep();
    out.type_ = Type::Object;
    pos_++;
    skip();
    if (pos_ >= s_.size()) return unexpectedEnd();
    if (s_[pos_] == '}') {
      pos_++;
      return {};
    }
    for (;;) {
      skip();
      if (pos_ >= s_.size()) return unexpectedEnd();
      if (s_[pos_] != '"') return invalidHere("looking for beginning of object key string");
      // Read in place rather than into a local, which would cost room at every level.
      Member& m = out.members_.emplace_back();
      Error err = string(m.key);
      if (!err) err = colon();
      if (!err) err = value(m.value, depth + 1);
      if (err) {
        out.members_.pop_back();
        return err;
      }
      skip();
      if (pos_ >= s_.size()) return unexpectedEnd();
      if (s_[pos_] == ',') {
        pos_++;
        continue;
      }
      if (s_[pos_] == '}') {
        pos_++;
        return {};
      }
      return invalidHere("after object key:value pair");
    }
  }

  Error array(Value& out, int depth) {
    if (depth >= maxDepth) return tooDeep();
    out.type_ = Type::Array;
    pos_++;
    skip();
    if (pos_ >= s_.size()) return unexpectedEnd();
    if (s_[pos_] == ']') {
      pos_++;
      return {};
    }
    for (;;) {
      if (Error err = value(out.items_.emplace_back(), depth + 1)) {
        out.items_.pop_back();
        return err;
      }
      skip();
      if (pos_ >= s_.size()) return unexpectedEnd();
      if (s_[pos_] == ',') {
        pos_++;
        continue;
      }
      if (s_[pos_] == ']') {
        pos_++;
        return {};
      }
      return invalidHere("after array element");
    }
  }

  std::shared_ptr<const std::string> src_;
  const std::string& s_;
  size_t pos_ = 0;
};

// ---- Value ----

Value::Value(double d) : type_(Type::Number) {
  if (std::isfinite(d)) {
    text_ = shortestFloat(d);
  } else {
    type_ = Type::Raw;  // refused by the encoder: JSON has no NaN or infinity
    text_ = shortestFloat(d);
  }
}

Value Value::number(std::string text) {
  Value v;
  v.type_ = Type::Number;
  v.text_ = std::move(text);
  return v;
}

Value Value::raw(std::string text) {
  Value v;
  v.type_ = Type::Raw;
  v.text_ = std::move(text);
  return v;
}

Value Value::rawView(std::string_view text) {
  Value v;
  v.type_ = Type::Raw;
  v.view_ = text.data() ? text : std::string_view("", 0);
  return v;
}

Value Value::array(std::vector<Value> items) {
  Value v;
  v.type_ = Type::Array;
  v.items_ = std::move(items);
  return v;
}

Value Value::object() {
  Value v;
  v.type_ = Type::Object;
  return v;
}

Value Value::map() {
  Value v = object();
  v.sorted_ = true;
  return v;
}

std::optional<int64_t> Value::asInt64() const {
  if (type_ != Type::Number) return std::nullopt;
  int64_t v;
  auto res = std::from_chars(text_.data(), text_.data() + text_.size(), v);
  if (res.ec != std::errc() || res.ptr != text_.data() + text_.size()) return std::nullopt;
  return v;
}

std::optional<double> Value::asDouble() const {
  if (type_ != Type::Number) return std::nullopt;
  char* end = nullptr;
  double d = std::strtod(text_.c_str(), &end);
  if (end != text_.c_str() + text_.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

const Value* Value::get(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

Value& Value::push(Value v) {
  items_.push_back(std::move(v));
  src_.reset();
  return *this;
}

Value& Value::set(std::string key, Value v) {
  src_.reset();
  if (sorted_) {
    for (auto& m : members_) {
      if (m.key == key) {
        m.value = std::move(v);
        return *this;
      }
    }
  }
  members_.push_back(Member{std::move(key), std::move(v)});
  return *this;
}

bool Value::erase(std::string_view key) {
  auto before = members_.size();
  members_.erase(std::remove_if(members_.begin(), members_.end(), [&](const Member& m) { return m.key == key; }),
                 members_.end());
  if (members_.size() != before) src_.reset();
  return members_.size() != before;
}

std::string Value::raw() const {
  if (src_) return src_->substr(off_, len_);
  if (type_ == Type::Raw) return std::string(rawText());
  return encode(*this);
}

// ---- reading ----

Error parsePrefix(std::string_view text, Value& out, size_t& end) {
  auto src = std::make_shared<const std::string>(text);
  Parser p(src);
  out = Value();
  if (Error err = p.value(out, 0)) {
    out = Value();
    return err;
  }
  end = p.pos();
  return {};
}

Error parse(std::string_view text, Value& out) {
  auto src = std::make_shared<const std::string>(text);
  Parser p(src);
  out = Value();
  Error err = p.value(out, 0);
  if (!err) {
    p.skip();
    if (!p.atEnd()) err = p.syntaxError("invalid character " + charText(p.peek()) + " after top-level value");
  }
  if (err) out = Value();
  return err;
}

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
  // Where the members of the outermost object go, keys and value texts, while it is scanned.
  std::vector<std::pair<std::string_view, std::string_view>>* top = nullptr;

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
      size_t keyAt = pos_;
      if (pos_ >= s_.size() || s_[pos_] != '"' || !string()) return false;
      size_t keyEnd = pos_;
      skip();
      if (pos_ >= s_.size() || s_[pos_] != ':') return false;
      pos_++;
      emit(":");
      skip();
      size_t valueAt = pos_;
      if (!value(depth + 1)) return false;
      if (top && depth == 0) top->emplace_back(s_.substr(keyAt, keyEnd - keyAt), s_.substr(valueAt, pos_ - valueAt));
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

bool valid(std::string_view text) {
  Scanner sc(text, nullptr, false);
  if (!sc.value(0)) return false;
  sc.skip();
  return sc.atEnd();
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
  size_t i = skipSpace(text, 0);
  if (i < text.size() && text[i] == '{') {
    // One pass checks the text and notes where each member of the object lies.
    std::vector<std::pair<std::string_view, std::string_view>> found;
    Scanner sc(text, nullptr, false);
    sc.top = &found;
    bool ok = sc.value(0);
    if (ok) {
      sc.skip();
      ok = sc.atEnd();
    }
    if (!ok) return whyInvalid(text);
    out.reserve(found.size());
    for (const auto& [key, value] : found) {
      RawMember m;
      if (plainKey(key)) {
        m.key.assign(key.substr(1, key.size() - 2));  // nothing to decode: checked above
      } else if (Error err = unquote(key, m.key)) {
        return err;
      }
      m.value = value;
      m.rawKey = key;
      out.push_back(std::move(m));
    }
    return {};
  }
  if (!valid(text)) return whyInvalid(text);
  Value v;
  (void)parse(text, v);
  return Error("json: cannot unmarshal " + std::string(typeName(v.type())) + " into an object");
}

namespace {

// The end of the value that starts at `i` in text known to be valid JSON: strings are skipped by
// their quotes and escapes alone, containers by counting brackets outside strings.
size_t skipValid(std::string_view t, size_t i) {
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

}  // namespace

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

Error unquote(std::string_view literal, std::string& out) {
  out.clear();
  if (literal.empty() || literal[0] != '"') return Error("json: not a string literal");
  auto src = std::make_shared<const std::string>(literal);
  Parser p(src);
  if (Error err = p.string(out)) return err;
  if (p.pos() != literal.size()) return Error("json: not a string literal");
  return {};
}

bool hasContent(std::string_view raw) {
  size_t a = 0, b = raw.size();
  while (a < b && isSpace(raw[a])) a++;
  while (b > a && isSpace(raw[b - 1])) b--;
  std::string_view t = raw.substr(a, b - a);
  return !t.empty() && t != "null" && t != "[]" && t != "{}";
}

// ---- writing ----

namespace {

const char hexDigits[] = "0123456789abcdef";

void appendString(std::string& out, std::string_view s, bool html) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const bool* plain = html ? plainHTML.plain : plainText.plain;
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (plain[c]) {
      i = plainRunEnd(s, i + 1, html);
      continue;
    }
    if (c < 0x80) {
      out.append(s, start, i - start);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += hexDigits[c >> 4];
          out += hexDigits[c & 15];
      }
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
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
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

std::string quoteString(std::string_view s, bool escapeHTML) {
  std::string out;
  appendString(out, s, escapeHTML);
  return out;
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

std::string position(const Value& v) { return v.src_ ? where(*v.src_, v.off_) : std::string(); }

// ---- Fields ----

std::string_view typeName(Type t) {
  switch (t) {
    case Type::Null: return "null";
    case Type::Bool: return "bool";
    case Type::Number: return "number";
    case Type::String: return "string";
    case Type::Array: return "array";
    case Type::Object: return "object";
    case Type::Raw: return "raw";
  }
  return "value";
}

Fields::Fields(const Value& v) : v_(v) {
  if (!v.isObject() && !v.isNull()) {
    err_ = Error("json: cannot unmarshal " + std::string(typeName(v.type())) + " into an object" + position(v));
  }
}

const Value* Fields::find(std::string_view key) {
  if (!v_.isObject()) return nullptr;
  const Value* m = v_.get(key);
  if (!m || m->isNull()) return nullptr;
  return m;
}

void Fields::mismatch(std::string_view key, const Value& v, std::string_view want) {
  if (!err_) {
    std::string what = v.isNumber() ? "number " + v.str() : std::string(typeName(v.type()));
    err_ = Error("json: cannot unmarshal " + what + " into field " + std::string(key) + " of type " + std::string(want) +
                 position(v));
  }
}

Fields& Fields::str(std::string_view key, std::string& out) {
  if (const Value* m = find(key)) {
    if (m->isString()) out = m->str();
    else mismatch(key, *m, "string");
  }
  return *this;
}

Fields& Fields::i64(std::string_view key, int64_t& out) {
  if (const Value* m = find(key)) {
    auto n = m->asInt64();
    if (n) out = *n;
    else mismatch(key, *m, "int64");
  }
  return *this;
}

Fields& Fields::f64(std::string_view key, double& out) {
  if (const Value* m = find(key)) {
    auto n = m->asDouble();
    if (n) out = *n;
    else mismatch(key, *m, "float64");
  }
  return *this;
}

Fields& Fields::boolean(std::string_view key, bool& out) {
  if (const Value* m = find(key)) {
    if (m->isBool()) out = m->boolean();
    else mismatch(key, *m, "bool");
  }
  return *this;
}

Fields& Fields::optBool(std::string_view key, std::optional<bool>& out) {
  if (!v_.isObject()) return *this;
  const Value* m = v_.get(key);
  if (!m) return *this;
  if (m->isNull()) {
    out.reset();
  } else if (m->isBool()) {
    out = m->boolean();
  } else {
    mismatch(key, *m, "bool");
  }
  return *this;
}

Fields& Fields::raw(std::string_view key, std::string& out) {
  if (!v_.isObject()) return *this;
  if (const Value* m = v_.get(key)) out = m->raw();
  return *this;
}

Fields& Fields::value(std::string_view key, Value& out) {
  if (!v_.isObject()) return *this;
  if (const Value* m = v_.get(key)) out = *m;
  return *this;
}

Fields& Fields::strList(std::string_view key, std::vector<std::string>& out) {
  if (const Value* m = find(key)) {
    if (!m->isArray()) {
      mismatch(key, *m, "[]string");
      return *this;
    }
    std::vector<std::string> list;
    for (const auto& item : m->items()) {
      if (item.isString()) list.push_back(item.str());
      else if (item.isNull()) list.emplace_back();
      else {
        mismatch(key, item, "string");
        return *this;
      }
    }
    out = std::move(list);
  }
  return *this;
}

}  // namespace tovra::json
