// The website's model pages: the listing, the /new form, a model's page with its buttons,
// prediction form and log, and the JSON routes its script reads.
#include <charconv>

#include "api/http.h"
#include "api/prediction.h"
#include "cli/progress_bar.h"
#include "common/answers.h"
#include "common/html.h"
#include "util/json.h"
#include "website/website_service.h"

namespace nimbo::emulator {

namespace {

using httplib::Request;
using httplib::Response;

// How much of a log a model's page shows (its end), and how much one update brings at most: a
// page that has fallen further behind (a model writing as fast as it can) skips to the end.
constexpr std::size_t kPageLogBytes = 64 << 10;
// A gap of up to 262144 bytes is sent whole. That is four times the 65536 bytes a page opens with,
// so a page that polls steadily misses nothing, and a larger gap falls back to those last 65536.
constexpr std::size_t kUpdateLogBytes = 256 << 10;

// The answer's text as the page shows it: JSON indented, anything else as it came.
std::string PredictionAnswerText(const std::string& body) {
  Result<nlohmann::json> json = ParseJson(body);
  if (!json) return body;
  // By default dump throws on text that is not valid UTF-8; the replace handler puts a substitute
  // character there instead, so a model's stray bytes do not turn the answer into an exception.
  // Object keys come out sorted, since nlohmann::json keeps them in an ordered map.
  return json->dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// One prediction through the REST API's prediction route, as `nimbo predict` sends it: the
// answer's body, or the refusal as the client words it.
Result<std::string> SendPrediction(const std::string& restBaseURL, const std::string& token,
                                   const ModelKey& key, const std::string& input) {
  HttpRequest request;
  request.method = "POST";
  request.url = PredictionURL(restBaseURL, key.user, key.name, key.tag);
  request.headers = {"Authorization: Bearer " + token, "Content-Type: application/json"};
  request.body = input;
  // The token goes nowhere but to the REST API.
  request.redirects = Redirects::kNever;
  // The browser's own request waits while this one runs, so a model that cannot be reached is
  // given up after 10 seconds, while one that computes for minutes has 300.
  request.connect_timeout_s = 10;
  request.idle_timeout_s = 300;
  Result<HttpResponse> answer = Perform(request);
  if (!answer) return std::unexpected(answer.error());
  // Getting an answer is not yet success: only 200 to 299 carries a prediction. A 302 or a 500
  // becomes a failure here, with the body as its text, or the bare status when there is no body.
  if (answer->status < 200 || answer->status > 299) {
    if (answer->body.empty()) {
      return Fail("Error: the prediction was refused with status " +
                  std::to_string(answer->status));
    }
    return Fail("Error: " + answer->body);
  }
  return answer->body;
}

// What an update of a model's page brings of the log after position `after`: what is new, or,
// when more is new than an update brings, a line saying how much is skipped, then the end.
Result<LogRead> LogUpdate(const std::shared_ptr<CappedLog>& log, const ModelKey& key,
                          std::uint64_t after) {
  // Positions count bytes over the log's life, with Begin the oldest still held. With a log
  // holding 1000 to 5000, a page at 9000 is beyond the end and one at 200 is before the beginning,
  // so both count from 1000.
  const std::uint64_t begin = log->Begin(), end = log->End();
  // A position of an earlier deployment, or of an earlier run, reads from the beginning.
  const std::uint64_t from = after < begin || after > end ? begin : after;
  if (end - from <= kUpdateLogBytes) {
    LogCursor cursor(log, after);
    Result<std::string> text = cursor.Next(kUpdateLogBytes);
    if (!text) return std::unexpected(text.error());
    return LogRead{.leftOut = 0, .text = std::move(*text), .next = cursor.position()};
  }
  Result<LogRead> tail = log->Tail(kPageLogBytes);
  if (!tail) return std::unexpected(tail.error());
  // Tail tells where its text ends, so the start is that less the length: with next 1000000 and
  // 65536 bytes of text, the shown part starts at 934464. Measure this before the notice is put in
  // front of the text below, or the notice's own length would count as log.
  const std::uint64_t shownFrom = tail->next - tail->text.size();
  // For a page at 100000 in that example, 834464 bytes are skipped. The comparison is needed
  // because the positions are unsigned: a start before from would wrap round to a huge number.
  const std::uint64_t skipped = shownFrom > from ? shownFrom - from : 0;
  tail->text = "… (" + FormatBytes(static_cast<std::int64_t>(skipped)) +
               " of log skipped: nimbo logs " + key.name + ":" + key.tag +
               " shows the whole log)\n" + tail->text;
  return tail;
}

// One row of the listing as its script gets it. Name and tag identify the row, and the commit is
// shortened as in ModelListBody, whereas ModelUpdates sends the full commit that the model's page
// shows.
nlohmann::json StatusJson(const ModelRecord& m) {
  return {{"name", m.key.name},
          {"tag", m.key.tag},
          {"status", m.status},
          {"commit", ShortCommit(m.commit)},
          {"changed", ChangeTime(m.changedMs)}};
}

}  // namespace

// The home page also serves visitors who are not signed in: they get an invitation with status
// 200, not the redirect that the other pages use.
void WebsiteService::Home(const Request& req, Response& res) {
  std::optional<Visitor> visitor = VisitorOf(req);
  if (!visitor) return ShowPage(res, 200, std::nullopt, "Sign in", SignedOutBody());
  Result<std::vector<ModelRecord>> models = store_.ListModels(visitor->session.username);
  if (!models) return AnswerText(res, 500, models.error().message);
  ShowPage(res, 200, visitor, "Models", ModelListBody(*models));
}

// A script calls this route, so a missing session is answered with 401 and JSON; a redirect would
// hand it the HTML of the sign-in page.
void WebsiteService::Statuses(const Request& req, Response& res) {
  std::optional<Visitor> visitor = VisitorOf(req);
  if (!visitor) return AnswerJson(res, 401, {{"error", "not signed in"}});
  Result<std::vector<ModelRecord>> models = store_.ListModels(visitor->session.username);
  if (!models) return AnswerJson(res, 500, {{"error", models.error().message}});
  // Made an array explicitly, because a default json value is null: a user without models must get
  // an empty list.
  nlohmann::json list = nlohmann::json::array();
  for (const ModelRecord& m : *models) list.push_back(StatusJson(m));
  AnswerJson(res, 200, list);
}

void WebsiteService::NewModelForm(const Request& req, Response& res) {
  std::optional<Visitor> visitor = SignedInOrRedirect(req, res);
  // When there is no visitor, res already holds the redirect, so nothing more may be written to
  // it.
  if (!visitor) return;
  ShowPage(res, 200, visitor, "New model", NewModelBody(visitor->session.formToken, "", ""));
}

void WebsiteService::CreateModel(const Request& req, Response& res,
                                 const httplib::ContentReader& content) {
  auto form = CheckedForm(req, res, content);
  if (!form) return;
  const Visitor& visitor = form->first;
  const std::string typed = FieldOf(form->second, "name");
  // Shows the form again with the name as it was typed and the reason, so that the user corrects
  // it in place.
  auto refuse = [&](int status, const std::string& why) {
    ShowPage(res, status, visitor, "New model",
             NewModelBody(visitor.session.formToken, typed, why));
  };
  Result<std::string> name = NewModelNameOf(form->second);
  if (!name) return refuse(400, name.error().message);
  ModelRecord model;
  // The owner comes from the session and the tag is fixed; no form field can choose either.
  model.key = {visitor.session.username, *name, "latest"};
  Result<bool> created = store_.CreateModel(model);
  if (!created) return refuse(500, created.error().message);
  // The store reports a failure as an error and a taken key as false, hence 500 above and 409
  // here.
  if (!*created) return refuse(409, "Model " + *name + ":latest already exists.");
  // Answering the post with a redirect means that reloading the resulting page does not create the
  // model a second time.
  RedirectWithNotice(res, visitor, ModelPath(model.key),
                     {"Model " + *name + ":latest is created."});
}

// The last step of both ModelPage and Predict: the caller fills in the model and what came of a
// prediction, and this adds the log and the example input.
void WebsiteService::ShowModel(Response& res, const Visitor& visitor, ModelPageView view) {
  Result<LogRead> log = logs_.Of(view.model.key)->Tail(kPageLogBytes);
  if (!log) return AnswerFailure(res, log.error());
  view.logCut = log->leftOut > 0;
  view.log = std::move(log->text);
  // A prediction form sent back with an empty text also gets the example again, since the two
  // cases look alike here.
  if (view.input.empty()) view.input = ExampleInput(view.model);
  const std::string path = ModelPath(view.model.key);
  const std::string title = view.model.key.name + ":" + view.model.key.tag;
  const std::string body = ModelPageBody(view, visitor.session.formToken);
  // The data-after position is where the log text in this very page ends. Both come from one Tail
  // call, so the first update continues there without a gap or a repeat.
  ShowPage(res, 200, visitor, title, body, {},
           "data-updates=\"" + HtmlEscape(path + "/updates") + "\" data-after=\"" +
               std::to_string(log->next) + "\"");
}

void WebsiteService::ModelPage(const Request& req, Response& res) {
  std::optional<Visitor> visitor = SignedInOrRedirect(req, res);
  if (!visitor) return;
  std::optional<ModelRecord> model = VisitorModel(*visitor, req, res);
  if (!model) return;
  ShowModel(res, *visitor, {.model = std::move(*model)});
}

void WebsiteService::ModelUpdates(const Request& req, Response& res) {
  std::optional<Visitor> visitor = VisitorOf(req);
  if (!visitor) return AnswerJson(res, 401, {{"error", "not signed in"}});
  std::uint64_t after = 0;
  const std::string afterText = req.get_param_value("after");
  // The whole text must be a number: "12x" stops early, while an empty text, "-1" and a number too
  // large for 64 bits fail outright. All of these get 400.
  if (auto [end, ec] =
          std::from_chars(afterText.data(), afterText.data() + afterText.size(), after);
      ec != std::errc() || end != afterText.data() + afterText.size()) {
    return AnswerJson(res, 400, {{"error", "after must be a whole number"}});
  }
  // The path gives only name and tag; the user is the session's, so a visitor cannot ask for
  // another user's model.
  const ModelKey key{visitor->session.username, req.matches[1].str(), req.matches[2].str()};
  Result<std::optional<ModelRecord>> model = store_.GetModel(key);
  if (!model) return AnswerJson(res, 500, {{"error", model.error().message}});
  // The outer result tells whether the store could be read, the inner optional whether the model
  // exists. Both must be checked before the record is used below.
  if (!*model) return AnswerJson(res, 404, {{"error", "no such model"}});
  Result<LogRead> log = LogUpdate(logs_.Of(key), key, after);
  if (!log) return AnswerJson(res, 500, {{"error", log.error().message}});
  const ModelRecord& m = **model;
  AnswerJson(res, 200,
             {{"status", m.status},
              {"commit", m.commit},
              {"changed", ChangeTime(m.changedMs)},
              {"can_deploy", CanDeploy(m)},
              {"can_teardown", CanTeardown(m)},
              {"log", log->text},
              {"after", log->next}});
}

void WebsiteService::Predict(const Request& req, Response& res,
                             const httplib::ContentReader& content) {
  auto form = CheckedForm(req, res, content);
  if (!form) return;
  const Visitor& visitor = form->first;
  std::optional<ModelRecord> model = VisitorModel(visitor, req, res);
  if (!model) return;
  ModelPageView view{.model = std::move(*model), .input = FieldOf(form->second, "input")};
  const std::vector<DeclaredInput> declared = DeclaredInputsOf(view.model);
  Result<std::string> input;
  // PredictionSection makes the same choice from the same declared inputs, so the fields read here
  // are the ones the form had. Change the two together.
  if (declared.empty()) {
    input = PredictionInputOf(form->second);
  } else {
    input = TypedPredictionOf(declared, form->second);
    // Shown again, but for the files: the page shows the fields as the browser sent them.
    for (const DeclaredInput& d : declared) {
      if (d.type == "image" || d.type == "bytes") continue;
      const std::string name = std::string(kInputFieldPrefix) + d.name;
      // A browser leaves an unticked checkbox out of the form, so a missing field is normal and
      // brings the box back unticked.
      if (auto sent = form->second.find(name); sent != form->second.end()) {
        view.typedValues.insert(*sent);
      }
    }
  }
  // Input that cannot be read never reaches the REST API. Both kinds of refusal are shown on the
  // page itself, which keeps status 200.
  if (!input) {
    view.predictionRefusal = input.error().message;
  } else if (Result<std::string> answer = SendPrediction(
                 Connections().restBaseURL, visitor.session.restToken, view.model.key, *input);
             !answer) {
    view.predictionRefusal = answer.error().message;
  } else {
    view.answer = PredictionAnswerText(*answer);
  }
  // There is no redirect here: the answer is stored nowhere and lives only in this response.
  ShowModel(res, visitor, std::move(view));
}

void WebsiteService::Deploy(const Request& req, Response& res,
                            const httplib::ContentReader& content) {
  StartAction(req, res, content, true);
}

void WebsiteService::Teardown(const Request& req, Response& res,
                              const httplib::ContentReader& content) {
  StartAction(req, res, content, false);
}

// Deploy and Teardown share this path and end in a redirect to the model's page, with a notice
// that tells how it went.
void WebsiteService::StartAction(const Request& req, Response& res,
                                 const httplib::ContentReader& content, bool deploy) {
  auto form = CheckedForm(req, res, content);
  if (!form) return;
  const Visitor& visitor = form->first;
  std::optional<ModelRecord> model = VisitorModel(visitor, req, res);
  if (!model) return;
  const std::string id = model->key.name + ":" + model->key.tag;
  const std::string path = ModelPath(model->key);
  // CanDeploy is false without a commit too, but the notice below would name only the status;
  // testing this first tells the user what to do.
  if (deploy && model->commit.empty()) {
    return RedirectWithNotice(
        res, visitor, path,
        {"Model " + id + " has no code yet: push it first (nimbo push).", true});
  }
  // The page disables buttons that do not apply, but it may be out of date by the time one is
  // pressed, so the rule is tested again on the record just read.
  if (deploy ? !CanDeploy(*model) : !CanTeardown(*model)) {
    return RedirectWithNotice(res, visitor, path,
                              {"Model " + id + " is " + model->status + ": it cannot be " +
                                   (deploy ? "deployed" : "torn down") + " now.",
                               true});
  }
  Result<> started = deploy ? deployments_.Deploy(model->key) : deployments_.Teardown(model->key);
  if (!started) return RedirectWithNotice(res, visitor, path, {started.error().message, true});
  RedirectWithNotice(res, visitor, path,
                     {(deploy ? "Deployment of " : "Teardown of ") + id + " started."});
}

}  // namespace nimbo::emulator
