/*
 * Sets the status, body and content type on the caller's response; failures go out as plain text.
 */
#include "common/answers.h"

#include "common/disk_full.h"

namespace nimbo::emulator {

void AnswerText(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, "text/plain; charset=utf-8");
}

void AnswerFailure(httplib::Response& res, const Error& error) {
  AnswerText(res, IsDiskFull(error) ? 507 : 500, error.message);
}

void AnswerJson(httplib::Response& res, int status, const nlohmann::json& value) {
  res.status = status;
  // The default strict handler would throw on invalid UTF-8; indent -1 keeps the JSON on one line.
  res.set_content(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  "application/json");
}

}  // namespace nimbo::emulator
