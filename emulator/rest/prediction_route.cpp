/*
 * Serves predictions through cpp-httplib's blocking handlers. Admit runs ahead of the handlers and
 * checks the token against the user in the path; Get and Post then bring their bodies into one
 * form, a content reader or null, for Forward. Forward finds the driver's address and streams
 * through ForwardToDriver, or works out from the store why there is no driver. Both Admit and
 * Forward parse the raw request target with the same function, so the user who was checked is the
 * user whose model is reached.
 */
#include "rest/prediction_route.h"

#include "common/answers.h"
#include "common/bearer.h"

namespace nimbo::emulator {

namespace {

using httplib::Request;
using httplib::Response;

// GET and POST, like `nimbo serve`'s front; the path below the model's is the driver's own.
constexpr std::string_view kPredictionPattern = "/model/[^/]+/[^/]+/[^/]+(/.*)?";

std::string Describe(const ModelKey& key) {
  return "model " + key.name + ":" + key.tag + " of user " + key.user;
}

}  // namespace

// For "/model/u/m/t/predict?x=1" the query is "?x=1", the names are u, m and t, and the path left
// over is "/predict", which gives the driver "/predict?x=1". Without a further path,
// "/model/u/m/t?x=1" gives "/?x=1".
std::optional<PredictionTarget> ParsePredictionTarget(std::string_view target) {
  std::string_view path = target;
  std::string_view query;
  if (const std::size_t question = target.find('?'); question != std::string_view::npos) {
    path = target.substr(0, question);
    query = target.substr(question);
  }
  constexpr std::string_view kPrefix = "/model/";
  if (!path.starts_with(kPrefix)) return std::nullopt;
  path.remove_prefix(kPrefix.size());
  std::string names[3];
  for (std::string& name : names) {
    if (path.starts_with('/')) path.remove_prefix(1);
    const std::size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    if (segment.empty()) return std::nullopt;
    // Decoding comes after the split, so an encoded slash stays inside its name: "a%2Fb" is the
    // one name "a/b". The false leaves "+" as it is, since only in form data does it mean a space.
    name = httplib::detail::decode_url(std::string(segment), false);
    // The rest keeps its leading slash: the next pass drops it, and after the last name it begins
    // the driver's path.
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  PredictionTarget out{{names[0], names[1], names[2]}, std::string(path.empty() ? "/" : path)};
  out.driverTarget += query;
  return out;
}

std::span<const Route<PredictionRoute>> PredictionRoute::Routes() {
  // Static, so the span returned stays valid after the call. POST is mounted as a reader, which
  // lets its body be passed on in pieces, while GET is a plain handler.
  static constexpr Route<PredictionRoute> kRoutes[] = {
      {.method = Method::kPost,
       .path = "/model/USER/NAME/TAG[/PATH]",
       .pattern = kPredictionPattern,
       .help = "a prediction: forwarded to the model's driver as POST / (or /PATH), the query, "
               "headers and body as sent (but Authorization), both bodies streamed; 404 for an "
               "unknown model, 503 while it is not LIVE, 502 when its driver does not answer",
       .reader = &PredictionRoute::Post,
       .owner = Owner::kPathUser},
      {.method = Method::kGet,
       .path = "/model/USER/NAME/TAG[/PATH]",
       .pattern = kPredictionPattern,
       .help = "the same for GET",
       .handler = &PredictionRoute::Get,
       .owner = Owner::kPathUser},
  };
  return kRoutes;
}

void PredictionRoute::Mount(httplib::Server& server) {
  MountRoutes(server, *this, Routes(), &PredictionRoute::Admit);
}

bool PredictionRoute::Admit(const Route<PredictionRoute>&, const Request& req, Response& res) {
  const std::optional<PredictionTarget> target = ParsePredictionTarget(req.target);
  // For example "/model/a%2Fb/c" decodes to three segments below /model and so matches the
  // pattern, but its raw form holds only two names.
  if (!target) {
    // A name holding an encoded "/" reads as more path segments than it has.
    AnswerText(res, 404, "the path does not name a model: /model/USER/NAME/TAG is expected");
    return false;
  }
  return AdmitUser(store_, target->model.user, req, res);
}

void PredictionRoute::Get(const Request& req, Response& res) {
  if (req.body.empty()) return Forward(req, res, nullptr);
  // A GET with a body (rare): httplib has read it whole; it goes on as it came.
  const httplib::ContentReader body(
      [&req](httplib::ContentReceiver receiver) {
        // The whole body is delivered in one call, and the receiver's verdict is passed back. The
        // reader refers to req and lives on this stack frame, so it must not be kept once Forward
        // has returned.
        return receiver(req.body.data(), req.body.size());
      },
      nullptr);
  Forward(req, res, &body);
}

void PredictionRoute::Post(const Request& req, Response& res,
                           const httplib::ContentReader& content) {
  Forward(req, res, &content);
}

void PredictionRoute::Forward(const Request& req, Response& res,
                              const httplib::ContentReader* content) {
  const std::optional<PredictionTarget> target = ParsePredictionTarget(req.target);
  if (!target) return AnswerText(res, 404, "the path does not name a model");
  const Result<DriverAddress> driver = deployments_.PredictionAddress(target->model);
  if (driver) {
    return ForwardToDriver(connections_, *driver, target->driverTarget, req, content, res);
  }

  // Refused: the body is still read, so that the client sees the answer rather than a
  // connection reset under the body it is sending.
  if (content != nullptr) (*content)([](const char*, std::size_t) { return true; });
  // The store is asked only after the address was refused, so a forwarded prediction costs no
  // model look-up here. The order of the tests matters: a store failure must not be reported as an
  // unknown model.
  const Result<std::optional<ModelRecord>> record = store_.GetModel(target->model);
  if (!record) return AnswerText(res, 500, record.error().message);
  if (!*record) return AnswerText(res, 404, Describe(target->model) + " not found");
  if ((*record)->status != "LIVE") {
    return AnswerText(res, 503,
                      Describe(target->model) + " is not LIVE (it is " + (*record)->status + ")");
  }
  // The model is LIVE, so the reason PredictionAddress gave is the only explanation left.
  AnswerText(res, 503, driver.error().message);
}

}  // namespace nimbo::emulator
