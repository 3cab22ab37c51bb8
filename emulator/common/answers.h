// How the emulated servers answer with a body of their own: plain text, or JSON.
#pragma once

#include <httplib.h>

#include <string>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace nimbo::emulator {

/// status with text as a UTF-8 plain text body.
void AnswerText(httplib::Response& res, int status, const std::string& text);

/// A failure of the emulator itself as a text answer: 507 Insufficient Storage for a write the
/// full disk refused (common/disk_full.h), 500 for anything else.
void AnswerFailure(httplib::Response& res, const Error& error);

/// status with value as a JSON body. Text in it that is not UTF-8 (a recorded header or body) is
/// shown with replacement characters rather than failing the answer.
void AnswerJson(httplib::Response& res, int status, const nlohmann::json& value);

}  // namespace nimbo::emulator
