// The website's forms and cookies come from any browser, or anything that speaks HTTP: the form
// reader must neither crash nor accept what it cannot read back. The input's first line is the
// Content-Type, the rest the body (and, as a Cookie header, what a browser might send).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/encoding.h"
#include "util/json.h"
#include "website/forms.h"

namespace {

[[noreturn]] void Broken(const char* what) {
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t line = input.find('\n');
  const std::string_view contentType = input.substr(0, line);
  const std::string_view body =
      line == std::string_view::npos ? std::string_view() : input.substr(line + 1);

  using namespace nimbo::emulator;
  nimbo::Result<FormFields> fields = ReadForm(contentType, body);
  if (fields) {
    if (fields->size() > kMaxFormFields) Broken("more fields than a form may have");
    // What was read is what a browser would have sent: written again and read back, the same.
    nimbo::Result<FormFields> again =
        ReadForm("application/x-www-form-urlencoded",
                 nimbo::EncodeFormFields(
                     std::map<std::string, std::string>(fields->begin(), fields->end())));
    if (!again || *again != *fields) Broken("the fields do not read back");

    if (nimbo::Result<std::string> name = NewModelNameOf(*fields)) {
      if (name->empty() || name->find('/') != std::string::npos || *name == "." || *name == "..") {
        Broken("a model name the client refuses was taken");
      }
    }
    if (nimbo::Result<std::string> prediction = PredictionInputOf(*fields)) {
      if (!nimbo::ParseJson(*prediction)) Broken("a prediction input that is no JSON was taken");
    }
  }

  if (std::optional<std::string> session = CookieOf(body, "nimbo_session")) {
    if (session->find(';') != std::string::npos) Broken("a cookie value holds a ';'");
  }
  return 0;
}
