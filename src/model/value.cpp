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
