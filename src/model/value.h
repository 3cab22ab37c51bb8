// The dynamic configuration value of a model file: null, boolean, integer, floating-point, text,
// list, or mapping whose keys may be any scalar. Mappings keep the order of the file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace nimbo {

class Value {
 public:
  using List = std::vector<Value>;
  using Map = std::vector<std::pair<Value, Value>>;  // keys unique, in insertion order
  enum class Kind { Null, Bool, Int, Float, Text, List, Map };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(int i) : data_(static_cast<std::int64_t>(i)) {}
  Value(std::int64_t i) : data_(i) {}
  Value(double d) : data_(d) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(List l) : data_(std::move(l)) {}
  Value(Map m) : data_(std::move(m)) {}

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool IsNull() const { return kind() == Kind::Null; }
  bool IsBool() const { return kind() == Kind::Bool; }
  bool IsInt() const { return kind() == Kind::Int; }
  bool IsFloat() const { return kind() == Kind::Float; }
  bool IsText() const { return kind() == Kind::Text; }
  bool IsList() const { return kind() == Kind::List; }
  bool IsMap() const { return kind() == Kind::Map; }
  bool IsScalar() const { return !IsList() && !IsMap(); }

  bool AsBool() const { return std::get<bool>(data_); }
  std::int64_t AsInt() const { return std::get<std::int64_t>(data_); }
  double AsFloat() const { return std::get<double>(data_); }
  const std::string& AsText() const { return std::get<std::string>(data_); }
  const List& AsList() const { return std::get<List>(data_); }
  List& AsList() { return std::get<List>(data_); }
  const Map& AsMap() const { return std::get<Map>(data_); }
  Map& AsMap() { return std::get<Map>(data_); }

  /// The entry of a mapping under key, or null when absent or this is no mapping.
  const Value* Find(const Value& key) const;
  /// Sets key in a mapping (replacing the value in place, or appending), turning null into a map.
  void Set(const Value& key, Value value);

  friend bool operator==(const Value& a, const Value& b) = default;

 private:
  std::variant<std::monostate, bool, std::int64_t, double, std::string, List, Map> data_;
};

/// The order of mapping keys when written: null, booleans (false first), numbers by value (an
/// integer before a float of the same value, NaN last), texts in byte order, then lists and
/// mappings. Two keys neither of which is less are the same key of a mapping.
bool KeyLess(const Value& a, const Value& b);

struct KeyOrder {
  bool operator()(const Value& a, const Value& b) const { return KeyLess(a, b); }
};

/// The kind of v in words for messages: "null", "a boolean", "an integer", "a float", "a text",
/// "a list", "a mapping".
std::string_view KindName(const Value& v);

}  // namespace nimbo
