#include "model/value.h"

namespace nimbo {

const Value* Value::Find(const Value& key) const {
  if (!IsMap()) return nullptr;
  for (const auto& [k, v] : AsMap()) {
    if (k == key) return &v;
  }
  return nullptr;
}

void Value::Set(const Value& key, Value value) {
  if (IsNull()) data_ = Map{};
  for (auto& [k, v] : AsMap()) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  AsMap().emplace_back(key, std::move(value));
}

}  // namespace nimbo

#include <cmath>
#include <tuple>

namespace nimbo {
namespace {

int Rank(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return 0;
    case Value::Kind::Bool:
      return 1;
    case Value::Kind::Int:
    case Value::Kind::Float:
      return 2;
    case Value::Kind::Text:
      return 3;
    case Value::Kind::List:
      return 4;
    case Value::Kind::Map:
      return 5;
  }
  return 6;
}

// Numbers as (is NaN, value as double, 0 for integers and 1 for floats, exact integer). Since the
// conversion to double never reverses the order of two integers, comparing these tuples orders
// integers exactly and mixes them with floats by value.
std::tuple<bool, double, int, std::int64_t> NumberKey(const Value& v) {
  if (v.IsInt()) return {false, static_cast<double>(v.AsInt()), 0, v.AsInt()};
  double d = v.AsFloat();
  if (std::isnan(d)) return {true, 0.0, 1, 0};
  // -0.0 and 0.0 are one key, as they compare equal.
  return {false, d == 0.0 ? 0.0 : d, 1, 0};
}

}  // namespace

bool KeyLess(const Value& a, const Value& b) {
  int ra = Rank(a), rb = Rank(b);
  if (ra != rb) return ra < rb;
  switch (ra) {
    case 1:
      return !a.AsBool() && b.AsBool();
    case 2:
      return NumberKey(a) < NumberKey(b);
    case 3:
      return a.AsText() < b.AsText();
    case 4:
      return a.AsList().size() < b.AsList().size();
    case 5:
      return a.AsMap().size() < b.AsMap().size();
    default:
      return false;
  }
}

std::string_view KindName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return "a boolean";
    case Value::Kind::Int:
      return "an integer";
    case Value::Kind::Float:
      return "a float";
    case Value::Kind::Text:
      return "a text";
    case Value::Kind::List:
      return "a list";
    case Value::Kind::Map:
      return "a mapping";
  }
  return "a value";
}

}  // namespace nimbo
