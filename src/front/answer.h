// An answer that a front writes itself (a route's own answer, a refusal, a failure to forward),
// apart from sockets.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace nimbo {

struct PlainAnswer {
  int status = 200;
  std::string contentType;
  std::string body;
  std::string location;  // the "Location" header of a redirect
  /// Further headers, in order: WWW-Authenticate, Retry-After, a proxy marker.
  std::vector<std::pair<std::string, std::string>> headers = {};
};

}  // namespace nimbo
