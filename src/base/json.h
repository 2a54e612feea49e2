// JSON for the router's exact needs: values that keep their raw text byte for byte, object
// members in order with duplicates, numbers as text, and an encoder whose output is fixed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tovra::json {

enum class Type { Null, Bool, Number, String, Array, Object, Raw };

class Value;
struct Member;

// A JSON value, either read from text (then `raw()` gives its exact source bytes) or built.
// Objects keep members in order with duplicates; an object made with `map()` is written with its
// keys sorted and `set` replaces an existing key, like a key-value map.
class Value {
 public:
  // Defined after `Member`, which must be complete wherever a Value is made or destroyed.
  Value();
  Value(std::nullptr_t);
  Value(bool b);
  Value(int v);
  Value(long v);
  Value(long long v);
  Value(unsigned v);
  Value(unsigned long v);
  Value(unsigned long long v);
  Value(double d);
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  // A number written exactly as this text (which must be a JSON number).
  static Value number(std::string text);
  // JSON text re-emitted compacted (and escaped) by the encoder; empty text encodes as null.
  static Value raw(std::string text);
  // The same without a copy: the text must outlive the value and every encoding of it.
  static Value rawView(std::string_view text);
  static Value array(std::vector<Value> items = {});
  static Value object();
  static Value map();

  Type type() const { return type_; }
  bool isNull() const { return type_ == Type::Null; }
  bool isObject() const { return type_ == Type::Object; }
  bool isArray() const { return type_ == Type::Array; }
  bool isString() const { return type_ == Type::String; }
  bool isNumber() const { return type_ == Type::Number; }
  bool isBool() const { return type_ == Type::Bool; }
  bool sortedKeys() const { return sorted_; }

  bool boolean() const { return bool_; }
  // A string's decoded text, a number's literal text, a raw value's JSON text (not a view's).
  const std::string& str() const { return text_; }
  // A raw value's JSON text, also for a view.
  std::string_view rawText() const { return view_.data() ? view_ : std::string_view(text_); }
  // The number as a 64-bit integer; none when it is not an integer in range.
  std::optional<int64_t> asInt64() const;
  std::optional<double> asDouble() const;
  const std::vector<Value>& items() const { return items_; }
  const std::vector<Member>& members() const;
  // The last member with this key (as decoders take it), or null.
  const Value* get(std::string_view key) const;

  // Building.
  Value& push(Value v);
  Value& set(std::string key, Value v);
  // Removes every member with this key; gives whether one was there.
  bool erase(std::string_view key);

  // The exact source text of a value read from text; the compact encoding of a built one.
  std::string raw() const;
  // True when this value was read from text (so `raw()` is its source bytes).
  bool fromText() const { return static_cast<bool>(src_); }

 private:
  friend class Parser;
  friend std::string position(const Value& v);
  Type type_ = Type::Null;
  bool bool_ = false;
  bool sorted_ = false;
  std::string text_;
  std::string_view view_;  // a raw value's text held elsewhere (rawView)
  std::vector<Value> items_;
  std::vector<Member> members_;
  std::shared_ptr<const std::string> src_;
  size_t off_ = 0;
  size_t len_ = 0;
};

struct Member {
  std::string key;
  Value value;
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : type_(Type::Bool), bool_(b) {}
inline Value::Value(int v) : type_(Type::Number), text_(std::to_string(v)) {}
inline Value::Value(long v) : type_(Type::Number), text_(std::to_string(v)) {}
inline Value::Value(long long v) : type_(Type::Number), text_(std::to_string(v)) {}
inline Value::Value(unsigned v) : type_(Type::Number), text_(std::to_string(v)) {}
inline Value::Value(unsigned long v) : type_(Type::Number), text_(std::to_string(v)) {}
inline Value::Value(unsigned long long v) : type_(Type::Number), text_(std::to_string(v)) {}
inline Value::Value(std::string s) : type_(Type::String), text_(std::move(s)) {}
inline Value::Value(std::string_view s) : type_(Type::String), text_(s) {}
inline Value::Value(const char* s) : type_(Type::String), text_(s) {}
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;
inline const std::vector<Member>& Value::members() const { return members_; }

// Nesting deeper than this is refused when reading, so that a hostile input cannot exhaust the stack.
constexpr int maxDepth = 500;

// Reads one JSON text. Anything but white space after the value is an error.
Error parse(std::string_view text, Value& out);
// Reads the first JSON value of the text; `end` receives the offset just after it.
Error parsePrefix(std::string_view text, Value& out, size_t& end);
bool valid(std::string_view text);

// One member of an object read without building values: its decoded key, and its key's literal
// (quotes included) and its value's exact text as views into the text that was read.
struct RawMember {
  std::string key;
  std::string_view value;
  std::string_view rawKey;
};
// Checks the text once and splits the object it holds into its members, in order, duplicates
// kept. Errors: the parser's for text that is not JSON; a type error for JSON that is no object.
Error members(std::string_view text, std::vector<RawMember>& out);
// The same for text already checked (a part of a message that `members` read): no second pass
// over its bytes checks them again.
Error membersOfValid(std::string_view text, std::vector<RawMember>& out);
// The last member with this key (as decoders take it), or null.
const RawMember* lastMember(const std::vector<RawMember>& list, std::string_view key);
// Decodes a JSON string literal (quotes included) into its text.
Error unquote(std::string_view literal, std::string& out);

struct EncodeOptions {
  bool escapeHTML = true;  // "<", ">" and "&" inside strings as \u003c, \u003e, \u0026
  std::string indent;      // empty: compact; else one level of indentation
  std::string prefix;      // written at the start of every new line when indenting
};

// Compact without the HTML escapes, as the commands' answers are written.
inline EncodeOptions noHTML() {
  EncodeOptions o;
  o.escapeHTML = false;
  return o;
}
// Two blanks per level.
inline EncodeOptions indented(bool escapeHTML = true) {
  EncodeOptions o;
  o.escapeHTML = escapeHTML;
  o.indent = "  ";
  return o;
}

Error encode(const Value& v, std::string& out, const EncodeOptions& opts = {});
// Encodes, giving an empty text on failure (for values built by the router, which always encode).
std::string encode(const Value& v, const EncodeOptions& opts = {});
// A JSON string literal for this text, escaped as the encoder escapes strings.
std::string quoteString(std::string_view s, bool escapeHTML = true);
// Compacts JSON text (white space out of tokens removed), escaping strings as the encoder does;
// invalid UTF-8 inside strings becomes \ufffd.
Error compact(std::string_view text, std::string& out, bool escapeHTML = true);
// Re-indents compact or spaced JSON text; strings are kept as they are, byte for byte.
Error indent(std::string_view text, std::string& out, std::string_view prefix, std::string_view unit);

// True for a raw text that, trimmed of white space, is not empty and is not null, [] or {}.
bool hasContent(std::string_view raw);

// Reads an object's members into typed fields, remembering the first type mismatch. A JSON null
// leaves a field as it was; an absent member too. A value that is not an object (or null) is an error.
class Fields {
 public:
  explicit Fields(const Value& v);
  Fields& str(std::string_view key, std::string& out);
  Fields& i64(std::string_view key, int64_t& out);
  Fields& f64(std::string_view key, double& out);
  Fields& boolean(std::string_view key, bool& out);
  Fields& optBool(std::string_view key, std::optional<bool>& out);
  // The member's exact JSON text ("null" stays "null"); empty when absent.
  Fields& raw(std::string_view key, std::string& out);
  Fields& value(std::string_view key, Value& out);
  Fields& strList(std::string_view key, std::vector<std::string>& out);
  const Error& error() const { return err_; }
  bool ok() const { return !err_; }

 private:
  const Value* find(std::string_view key);
  void mismatch(std::string_view key, const Value& v, std::string_view want);
  const Value& v_;
  Error err_;
};

std::string_view typeName(Type t);

// Where a value read from text stands in that text, for messages about it: " at line 3,
// column 12 (byte offset 40)" (lines and columns from 1, columns in characters); empty for a
// value that was built rather than read.
std::string position(const Value& v);

}  // namespace tovra::json
