/*
 * Sends one prediction request to the service and streams the answer to an output file. The input
 * is either read from a descriptor while it is being sent or passed whole as text. Callbacks
 * record local read and write failures, which are examined before the transfer's own result. No
 * retry policy is set, so the request is sent once.
 */
#include "api/prediction.h"

#include <unistd.h>

#include <cerrno>

#include "api/http.h"
#include "util/encoding.h"
#include "util/os_error.h"
#include "util/quote.h"

namespace nimbo {

// "ann", "net" and "v1" give BASE/model/ann/net/v1.
std::string PredictionURL(std::string_view baseURL, const std::string& user,
                          const std::string& name, const std::string& tag) {
  return std::string(baseURL) + "/model/" + EncodePathSegment(user) + "/" +
         EncodePathSegment(name) + "/" + EncodePathSegment(tag);
}

Result<> Predict(const MasterAPI& api, const std::string& user, const std::string& name,
                 const std::string& tag, const PredictionBody& body, std::FILE* out) {
  HttpRequest request;
  request.method = "POST";
  request.url = PredictionURL(api.baseURL(), user, name, tag);
  request.headers = {"Authorization: " + api.authToken(), "Content-Type: application/json"};
  // The token goes nowhere but to the service that issued it.
  request.redirects = Redirects::kSameOrigin;

  int readError = 0;
  if (body.fd >= 0) {
    request.read_body = [&body, &readError](char* buffer, std::size_t size) -> std::size_t {
      for (;;) {
        // A read of 0 bytes marks the end of the input, and an interrupted read is repeated, so a
        // signal does not end the upload.
        const ssize_t got = ::read(body.fd, buffer, size);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno == EINTR) continue;
        readError = errno;
        return size + 1;  // aborts the transfer
      }
    };
  } else {
    request.body = std::string(body.text);
  }
  int writeError = 0;
  request.on_body = [out, &writeError](std::string_view chunk) {
    if (std::fwrite(chunk.data(), 1, chunk.size(), out) == chunk.size() && std::fflush(out) == 0) {
      return true;
    }
    writeError = errno;
    return false;
  };

  auto answer = Perform(request);
  // Local failures come first: a callback that aborts also makes Perform fail, and that error
  // would hide the real cause.
  if (readError != 0) return Fail(PathError("read", body.source, readError));
  if (writeError != 0) return Fail(PathError("write", "standard output", writeError));
  if (!answer) return std::unexpected(answer.error());
  if (answer->status < 200 || answer->status > 299) {
    if (answer->body.empty()) {
      return Fail("Error: the prediction was refused with status " +
                  std::to_string(answer->status));
    }
    return Fail("Error: " + VisibleExcerpt(answer->body, kShownOutsideText));
  }
  return {};
}

}  // namespace nimbo
