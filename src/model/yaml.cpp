#include "model/yaml.h"

namespace nimbo {

Result<std::string> SaveYAMLToString(const Value&) { return Fail("YAML writer not built yet"); }

}  // namespace nimbo
