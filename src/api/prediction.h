// The prediction route of a live model: POST /model/USER/NAME/TAG at the service's address, with
// the user's bearer token. The body goes out as it is read and the answer comes back as it
// arrives, so that neither is held in memory whole.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "api/master_api.h"
#include "util/error.h"

namespace nimbo {

/// Where the body of a prediction comes from: a text sent whole, or an open file descriptor read
/// to its end as the request goes out (sent chunked, for its length is not known in advance).
struct PredictionBody {
  std::string_view text;
  int fd = -1;  // when not -1, the body is read from here and text is ignored
  /// Names the descriptor in a read error: the file's path, or "standard input".
  std::string source;
};

/// The address of a model's prediction route: the REST API's base URL, then
/// /model/USER/NAME/TAG, each one path segment.
std::string PredictionURL(std::string_view baseURL, const std::string& user,
                          const std::string& name, const std::string& tag);

/// Sends one prediction to the model of the signed-in user of api, with its bearer token and
/// "Content-Type: application/json", and copies a 2xx answer's body to out as it arrives. Any
/// other answer is the error "Error: " + its body ("Error: the prediction was refused with status
/// N" when that is empty); a body that cannot be read is "read SOURCE: reason".
Result<> Predict(const MasterAPI& api, const std::string& user, const std::string& name,
                 const std::string& tag, const PredictionBody& body, std::FILE* out);

}  // namespace nimbo
