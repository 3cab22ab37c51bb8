// The bodies of the service's answers are outside input: any bytes may come back from a service
// that is broken, or from something that only pretends to be one. Each body goes through every
// decoder of the REST client (the URL answers, the model record, the listings) and on into what
// the commands make of the result (the ls table and its JSON form). Any crash, sanitizer report or
// broken promise of a decoder is a find.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "api/master_api.h"
#include "commands/model_ops.h"
#include "fuzz_support.h"
#include "util/json.h"
#include "util/quote.h"

namespace {

[[noreturn]] void Broken(const char* what, const std::string& detail) {
  std::fprintf(stderr, "service_answer_fuzzer: %s\n%s\n", what, detail.c_str());
  std::abort();
}

void CheckUrlAnswer(const std::string& body, bool firstValueOnly) {
  const std::string route = firstValueOnly ? "/url/code" : "/url/data";
  auto url = nimbo::DecodeUrlAnswer(route, body, firstValueOnly);
  if (!url) {
    const std::string& message = url.error().message;
    // The body as the terminal may be shown it: control characters escaped, cut when long.
    const std::string shown = nimbo::VisibleExcerpt(body, nimbo::kShownOutsideText);
    if (message.find(shown) == std::string::npos) {
      Broken("a URL error does not show the body", body);
    }
    if (nimbo::VisibleText(message) != message)
      Broken("a URL error holds control characters", body);
    return;
  }
  // Without firstValueOnly the whole body is the object that holds the URL.
  if (!firstValueOnly && !body.empty()) {
    auto whole = nimbo::ParseJson(body);
    const std::string* member = whole ? nimbo::TextMember(*whole, "url") : nullptr;
    if (member == nullptr || *member != *url) Broken("the URL is not the body's url member", body);
  }
}

void CheckListing(const std::string& body) {
  auto listing = nimbo::DecodeListing("/users/u/models", body);
  if (!listing) return;
  nlohmann::json rows = nlohmann::json::array();
  for (const nlohmann::json& record : *listing) {
    if (!record.is_object()) Broken("a listed record is no object", body);
    if (fuzz::JsonDepth(record) > nimbo::kMaxJsonDepth) {
      Broken("a listed record nested deeper than JSON is read", "");
    }
    std::string cells[3];
    const char* keys[] = {"name", "tag", "status"};
    for (int i = 0; i < 3; ++i) {
      if (const std::string* text = nimbo::TextMember(record, keys[i])) cells[i] = *text;
    }
    // The ls table, and its JSON form as ls --json writes it.
    (void)nimbo::FormatListingRow(cells[0], cells[1], cells[2]);
    rows.push_back({{"name", cells[0]}, {"tag", cells[1]}, {"status", cells[2]}});
  }
  (void)rows.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  CheckUrlAnswer(body, true);
  CheckUrlAnswer(body, false);
  const nimbo::ModelRecord record = nimbo::DecodeModelRecord(body);
  (void)record.Status();
  CheckListing(body);
  return 0;
}
