// A JSON value as the router needs one: it keeps its raw text byte for byte, object members in
// order with duplicates, numbers as text; and the typed reading of an object's fields.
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
