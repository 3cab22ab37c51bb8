// How the emulator names one model of one user at one tag, everywhere: the store's records, the
// models' logs and the deployments that run them.
#pragma once

#include <compare>
#include <string>

namespace nimbo::emulator {

/// One model of one user, at one tag: what the REST routes /users/USER/models/NAME/TAG name. A
/// deployment's folder is ROOT/USER/NAME/TAG.
struct ModelKey {
  std::string user, name, tag;
  auto operator<=>(const ModelKey&) const = default;
};

}  // namespace nimbo::emulator
