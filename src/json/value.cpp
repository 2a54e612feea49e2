/*
 * Builds, looks up and changes JSON values, and reads an object's members into typed variables. A
 * value read from text shares that text through src_ and marks its own slice with off_ and len_;
 * push, set and an erase that finds something drop src_, since the slice no longer matches the
 * content. Readers of Fields are chained: each looks up one member, writes its target only when
 * the type fits, and otherwise leaves an error for error() to give after the chain.
 */
#include "json/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "base/format.h"
#include "json/bytes.h"
#include "json/write.h"

namespace tovra::json {

using namespace detail;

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
  // rawText takes a null data pointer to mean that the text is in text_, so a null view becomes an
  // empty non-null one and still counts as a view.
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
  // The whole text must be used up: "1e3" and "1.0" stop after the 1 and give none, as does
  // 9223372036854775808, which is out of range.
  if (res.ec != std::errc() || res.ptr != text_.data() + text_.size()) return std::nullopt;
  return v;
}

std::optional<double> Value::asDouble() const {
  if (type_ != Type::Number) return std::nullopt;
  char* end = nullptr;
  double d = std::strtod(text_.c_str(), &end);
  // Overflow such as 1e999 comes back from strtod as infinity and is turned into none here.
  if (end != text_.c_str() + text_.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

// Searches from the back, so {"a":1,"a":2} gives 2. The pointer leads into members_ and may dangle
// after a later set or erase.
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
  // Without sorted_ a repeated key is appended, and get then finds the newer member while the
  // older one stays in members_.
  members_.push_back(Member{std::move(key), std::move(v)});
  return *this;
}

bool Value::erase(std::string_view key) {
  auto before = members_.size();
  members_.erase(std::remove_if(members_.begin(), members_.end(), [&](const Member& m) { return m.key == key; }),
                 members_.end());
  // When nothing was removed the source stays, so raw() still gives the exact bytes.
  if (members_.size() != before) src_.reset();
  return members_.size() != before;
}

std::string Value::raw() const {
  // The source goes first, as encoding would lose the original spacing.
  if (src_) return src_->substr(off_, len_);
  if (type_ == Type::Raw) return std::string(rawText());
  return encode(*this);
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
  // Reached only by a number outside the enumerators.
  return "value";
}

// Keeps a reference, so the value must outlive this reader. Null is accepted and then acts like an
// object without members.
Fields::Fields(const Value& v) : v_(v) {
  if (!v.isObject() && !v.isNull()) {
    err_ = Error("json: cannot unmarshal " + std::string(typeName(v.type())) + " into an object" + position(v));
  }
}

// Treats absent and null alike; optBool, raw and value call get themselves because they tell the
// two apart.
const Value* Fields::find(std::string_view key) {
  if (!v_.isObject()) return nullptr;
  const Value* m = v_.get(key);
  if (!m || m->isNull()) return nullptr;
  return m;
}

void Fields::mismatch(std::string_view key, const Value& v, std::string_view want) {
  // Later mismatches are dropped, but later readers still fill their targets.
  if (!err_) {
    // A number is quoted because its type alone may not explain the failure: 1.5 read by i64 gives
    // "number 1.5".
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
    // An explicit null clears an earlier setting, while an absent member keeps it.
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
  // Written only when the member is there, so a caller that tests for empty must pass in an empty
  // string.
  if (const Value* m = v_.get(key)) out = m->raw();
  return *this;
}

Fields& Fields::value(std::string_view key, Value& out) {
  if (!v_.isObject()) return *this;
  // The copy shares the source text, so its raw() and position work even after the original is
  // gone.
  if (const Value* m = v_.get(key)) out = *m;
  return *this;
}

Fields& Fields::strList(std::string_view key, std::vector<std::string>& out) {
  if (const Value* m = find(key)) {
    if (!m->isArray()) {
      mismatch(key, *m, "[]string");
      return *this;
    }
    // Collected aside so that a bad item leaves the caller's list as it was; on success the list
    // is replaced, and ["a",null] gives "a" and "".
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
