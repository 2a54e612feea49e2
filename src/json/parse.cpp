#include "json/parse.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/format.h"
#include "base/utf8.h"
#include "json/bytes.h"

namespace tovra::json {

using namespace detail;

// Recursive descent over a shared copy of the text, so every value can give its source bytes.
class Parser {
 public:
  explicit Parser(std::shared_ptr<const std::string> src) : src_(std::move(src)), s_(*src_) {}
  // Over text it does not keep: for string literals alone, whose values own their bytes.
  explicit Parser(std::string_view text) : s_(text) {}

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
    bool more = false;
    if (Error err = open(out, Type::Object, '}', depth, more); err || !more) return err;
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
      err = next('}', "after object key:value pair", more);
      if (err || !more) return err;
    }
  }

  Error array(Value& out, int depth) {
    bool more = false;
    if (Error err = open(out, Type::Array, ']', depth, more); err || !more) return err;
    for (;;) {
      if (Error err = value(out.items_.emplace_back(), depth + 1)) {
        out.items_.pop_back();
        return err;
      }
      if (Error err = next(']', "after array element", more); err || !more) return err;
    }
  }

  // Enters an object or an array at its opening bracket: `more` says whether an element follows
  // (false when the closing bracket comes at once).
  Error open(Value& out, Type type, char close, int depth, bool& more) {
    if (depth >= maxDepth) return tooDeep();
    out.type_ = type;
    pos_++;
    skip();
    if (pos_ >= s_.size()) return unexpectedEnd();
    more = s_[pos_] != close;
    if (!more) pos_++;
    return {};
  }

  // After an element: a comma says another follows (`more`), the closing bracket ends the
  // container, and anything else is an error, `after` saying after what.
  Error next(char close, const char* after, bool& more) {
    skip();
    if (pos_ >= s_.size()) return unexpectedEnd();
    if (s_[pos_] != ',' && s_[pos_] != close) return invalidHere(after);
    more = s_[pos_] == ',';
    pos_++;
    return {};
  }

  std::shared_ptr<const std::string> src_;
  std::string_view s_;
  size_t pos_ = 0;
};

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

Error unquote(std::string_view literal, std::string& out) {
  out.clear();
  if (literal.empty() || literal[0] != '"') return Error("json: not a string literal");
  // The usual literal, plain ASCII without escapes, is its own text between the quotes.
  if (literal.size() >= 2 && literal.back() == '"' && plainRunEnd(literal, 1, false) == literal.size() - 1) {
    out.assign(literal.substr(1, literal.size() - 2));
    return {};
  }
  Parser p(literal);
  if (Error err = p.string(out)) return err;
  if (p.pos() != literal.size()) return Error("json: not a string literal");
  return {};
}

}  // namespace tovra::json
