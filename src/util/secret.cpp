/*
 * Gathers the differing bits of every byte pair before deciding; strings of unequal length return
 * false at once.
 */
#include "util/secret.h"

namespace nimbo {

bool SameSecret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::string::size_type i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

}  // namespace nimbo
