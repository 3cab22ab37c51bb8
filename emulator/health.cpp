/*
 * Condenses the state of all listeners into one report and serves it on each of them, with the
 * verdict repeated in the HTTP status.
 */
#include "health.h"

#include "common/answers.h"

namespace nimbo::emulator {

std::span<const Route<Health>> Health::Routes() {
  static constexpr Route<Health> kRoutes[] = {
      {.method = Method::kGet,
       .path = "/_emulator/health",
       .pattern = "/_emulator/health",
       .help = R"(on every listener, always: 200 {"ready":true,"listeners":[{"name","url",)"
               R"("state"}...]} once every listener answers, 503 with the same body before)",
       .handler = &Health::Show},
  };
  return kRoutes;
}

void Health::MountOnEveryListener() {
  for (const auto& listener : listeners_.all()) MountRoutes(*listener->server, *this, Routes());
}

nlohmann::json Health::Report() const {
  bool ready = true;
  nlohmann::json states = nlohmann::json::array();
  for (const auto& l : listeners_.all()) {
    // ended is tested first, so a stopped listener is not probed.
    const char* state = l->ended ? "stopped" : Answering(*l) ? "answering" : "starting";
    // One listener in another state keeps ready false for the rest of the loop; an empty list
    // leaves it true.
    ready = ready && std::string_view(state) == "answering";
    states.push_back({{"name", l->what},
                      {"url", l->scheme + "://" + l->host + ":" + std::to_string(l->port)},
                      {"state", state}});
  }
  return {{"ready", ready}, {"listeners", std::move(states)}};
}

void Health::Show(const httplib::Request&, httplib::Response& res) {
  // Status and body come from this one report, so they cannot disagree.
  nlohmann::json report = Report();
  AnswerJson(res, report["ready"].get<bool>() ? 200 : 503, report);
}

}  // namespace nimbo::emulator
