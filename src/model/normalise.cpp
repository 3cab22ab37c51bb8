/*
 * Turns a value tree into one whose scalars and map keys are all text, and renders values as plain
 * text or JSON. ScalarText alone decides how a scalar is spelled, and the other conversions rest
 * on it, so a change there shows in all of them. NormaliseValue recurses through NormaliseList and
 * NormaliseMap; EncodeNormalisedJSON serialises the result.
 */
#include "model/normalise.h"

#include <array>
#include <charconv>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/text.h"

namespace nimbo {
namespace {

std::string FloatText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  std::array<char, 64> buffer{};
  // Shortest round-trip digits in exponent form tell the decimal exponent.
  auto [end, ec] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), d, std::chars_format::scientific);
  std::string scientific(buffer.data(), ec == std::errc() ? end : buffer.data());
  std::size_t e = scientific.find('e');
  if (e == std::string::npos) return scientific;
  int exponent = 0;
  // from_chars accepts a minus but no leading plus, so a plus is stepped over: "1e+06" is parsed
  // from "06".
  std::from_chars(scientific.data() + e + 1 + (scientific[e + 1] == '+'),
                  scientific.data() + scientific.size(), exponent);
  // 123456 has exponent 5 and stays "123456"; 1000000 has exponent 6 and becomes "1e+06". At the
  // low end 0.0001 stays fixed and 0.00001 becomes "1e-05".
  if (exponent < -4 || exponent >= 6) return scientific;
  auto [fixed_end, fixed_ec] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), d, std::chars_format::fixed);
  return std::string(buffer.data(), fixed_ec == std::errc() ? fixed_end : buffer.data());
}

nlohmann::json ToJSON(const Value& v) {
  if (v.IsList()) {
    nlohmann::json out = nlohmann::json::array();
    for (const Value& item : v.AsList()) out.push_back(ToJSON(item));
    return out;
  }
  if (v.IsMap()) {
    // nlohmann's object is a std::map: the keys come out in byte order.
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, value] : v.AsMap()) out[ScalarText(key)] = ToJSON(value);
    return out;
  }
  // Scalars become JSON strings whatever their kind: the integer 5 is written "5" in quotes.
  return ScalarText(v);
}

}  // namespace

std::string ScalarText(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return "<nil>";
    case Value::Kind::Bool:
      return v.AsBool() ? "true" : "false";
    case Value::Kind::Int:
      return std::to_string(v.AsInt());
    case Value::Kind::Float:
      return FloatText(v.AsFloat());
    case Value::Kind::Text:
      return v.AsText();
    case Value::Kind::List:
    case Value::Kind::Map:
      break;
  }
  return std::string();
}

std::string PlainText(const Value& v) {
  std::ostringstream out;
  if (v.IsList()) {
    std::vector<std::string> elements;
    for (const Value& element : v.AsList()) elements.push_back(PlainText(element));
    AppendPlainText(out, elements);
  } else if (v.IsMap()) {
    // Sorts entries by key text, and keeps both when two keys read alike, such as the integer 1
    // and the text "1".
    std::multimap<std::string, std::string> entries;
    for (const auto& [key, value] : v.AsMap()) entries.emplace(PlainText(key), PlainText(value));
    AppendPlainText(out, entries);
  } else {
    return ScalarText(v);
  }
  return out.str();
}

Value NormaliseValue(const Value& v) {
  if (v.IsList()) return NormaliseList(v.AsList());
  if (v.IsMap()) return NormaliseMap(v.AsMap());
  if (v.IsText()) return v;
  return Value(ScalarText(v));
}

Value NormaliseMap(const Value::Map& in) {
  Value::Map out;
  out.reserve(in.size());
  std::unordered_map<std::string, std::size_t> index;  // text key -> place in out
  for (const auto& [key, value] : in) {
    // Keys are scalars; a list or mapping key (never produced by the reader) reads as empty.
    std::string text = ScalarText(key);
    // The index keeps first-seen order while the last value wins: keys 1, x, "1" with values a, b,
    // c give "1": c, then x: b. The key is copied here, so moving the text below leaves the index
    // intact.
    auto [where, inserted] = index.emplace(text, out.size());
    if (inserted) {
      out.emplace_back(Value(std::move(text)), NormaliseValue(value));
    } else {
      out[where->second].second = NormaliseValue(value);
    }
  }
  return Value(std::move(out));
}

Value NormaliseList(const Value::List& in) {
  Value::List out;
  out.reserve(in.size());
  for (const Value& item : in) out.push_back(NormaliseValue(item));
  return Value(std::move(out));
}

Result<std::string> EncodeNormalisedJSON(const Value& normalised) {
  // dump() throws on text that is not valid UTF-8; the caller gets that as a failed Result.
  try {
    return ToJSON(normalised).dump();
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace nimbo
