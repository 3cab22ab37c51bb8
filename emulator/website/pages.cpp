/*
 * Builds the website's HTML as strings and holds the small rules that its request handlers share
 * with it, such as when a model may be deployed and how its path is written. For a model's page,
 * the handler's ModelPageView is turned into cards: the model file stored in the record is parsed
 * and feeds the facts, the example input and the fields of the prediction form. A finished body
 * then goes into RenderPage, which adds the frame and does not escape the body, so escaping is the
 * task of the functions that build it. Nothing is kept between calls.
 */
#include "website/pages.h"

#include <time.h>

#include <nlohmann/json.hpp>

#include "common/html.h"
#include "model/normalise.h"
#include "model/value.h"
#include "model/yaml.h"
#include "util/encoding.h"
#include "util/quote.h"

namespace nimbo::emulator {

namespace {

// CanDeploy refuses both of these statuses. CanTeardown does not use this test, because a model
// that is still DEPLOYING may be torn down.
bool Moving(std::string_view status) { return status == "DEPLOYING" || status == "TEARING_DOWN"; }

// The status as a badge; its class names the status, so that the stylesheet colours the ones it
// knows (and the script can set it again).
std::string StatusBadge(std::string_view status, std::string_view id = "") {
  std::string badge = "<span class=\"status status-" + HtmlEscape(status) + "\"";
  // An id must be unique in a page, so the listing, with a badge in each row, passes none; the
  // model's page passes "status" for its single badge. The id is written unescaped and has to be a
  // plain literal.
  if (!id.empty()) badge += " id=\"" + std::string(id) + "\"";
  return badge + ">" + HtmlEscape(status) + "</span>";
}

// The hidden field that carries the session's form token.
std::string FormTokenField(const std::string& formToken) {
  return "<input type=\"hidden\" name=\"form_token\" value=\"" + HtmlEscape(formToken) + "\">";
}

// A form of one button that posts to action; disabled when it cannot be used now.
std::string ButtonForm(const std::string& action, const std::string& formToken, std::string_view id,
                       std::string_view label, std::string_view style, bool enabled) {
  // Only action and the token are escaped; id, label and style must be fixed texts of the program.
  // A disabled button merely stops the browser, so StartAction tests the same rule again.
  return "<form method=\"post\" action=\"" + HtmlEscape(action) + "\">" +
         FormTokenField(formToken) + "<button type=\"submit\" id=\"" + std::string(id) +
         "\" class=\"" + std::string(style) + "\"" + (enabled ? "" : " disabled") + ">" +
         std::string(label) + "</button></form>";
}

// A value of the model file as the page shows it: a scalar as its text, anything else as YAML.
std::string ValueText(const Value& value) {
  if (value.IsScalar()) return ScalarText(value);
  Result<std::string> yaml = SaveYAMLToString(value);
  // A value that cannot be written as YAML costs only its own text: the rest of the page is still
  // built.
  return yaml ? *yaml : std::string("?");
}

// A mapping of the model file as a list of facts; "none" when it is missing or empty.
std::string FactsOf(const Value* map) {
  // Callers pass the result of Find directly, so a missing key arrives as a null pointer and must
  // be tested before the map is touched.
  if (map == nullptr || !map->IsMap() || map->AsMap().empty()) {
    return "<p class=\"muted\">none</p>";
  }
  std::string out = "<dl class=\"facts\">";
  for (const auto& [key, value] : map->AsMap()) {
    // Conversion to text comes first and escaping last, so that characters produced by the YAML
    // writer are escaped too. A nested mapping shows as several YAML lines within one entry.
    out += "<dt>" + HtmlEscape(ValueText(key)) + "</dt><dd><code>" + HtmlEscape(ValueText(value)) +
           "</code></dd>";
  }
  return out + "</dl>";
}

// The model file the last push stored; null when there is none or it cannot be read.
Value SpecOf(const ModelRecord& model) {
  // A model that was never pushed and a model file that does not parse give the same null value,
  // so pages need no error path: keys looked up in it are simply treated as absent.
  if (model.spec.empty()) return Value();
  Result<Value> spec = LoadYAMLFromString(model.spec);
  return spec ? *std::move(spec) : Value();
}

std::string TextEntry(const Value& map, const char* key) {
  const Value* entry = map.Find(Value(key));
  // Missing, empty and non-scalar entries all become "", which lets RecordSection leave the row
  // out. An "image:" line with nothing after it is a YAML null and counts as empty.
  return entry != nullptr && entry->IsScalar() && !entry->IsNull() ? ScalarText(*entry) : "";
}

// Both arguments are written as they are, since content is HTML already; escape any outside text
// before passing it in.
std::string Section(std::string_view heading, std::string_view content) {
  return "<section class=\"card\"><h2>" + std::string(heading) + "</h2>" + std::string(content) +
         "</section>";
}

// What to type next for a model that was never pushed.
std::string NextStepsSection(const ModelRecord& model) {
  // Quoted for the shell here and escaped for HTML below, in that order: the browser undoes the
  // escaping, and what the user copies is the quoted command.
  const std::string id = ShellWord(model.key.name + ":" + model.key.tag);
  return Section("Next steps",
                 "<p>In the Git working tree of your model's code, write a model file (skip it "
                 "when you have one), then push:</p><pre>nimbo init " +
                     HtmlEscape(id) + "\nnimbo push</pre>");
}

// The ids commit and changed mark the two values that ModelUpdates also sends, along with the
// status, so the elements are written even when their text is only a placeholder or empty.
std::string RecordSection(const ModelRecord& model, const Value& spec) {
  const Value* main = spec.Find(Value("main"));
  std::string facts =
      "<dl class=\"facts\"><dt>Status</dt><dd>" + StatusBadge(model.status) +
      "</dd><dt>Commit</dt><dd><code id=\"commit\">" +
      (model.commit.empty() ? std::string("not pushed yet") : HtmlEscape(model.commit)) +
      "</code></dd><dt>Last change</dt><dd id=\"changed\">" +
      HtmlEscape(ChangeTime(model.changedMs)) + "</dd>";
  if (std::string image = TextEntry(spec, "image"); !image.empty()) {
    facts += "<dt>Image</dt><dd><code>" + HtmlEscape(image) + "</code></dd>";
  }
  // TextEntry takes a reference, so a model file without a main entry has to be sorted out before
  // the pointer is followed.
  if (main != nullptr) {
    if (std::string type = TextEntry(*main, "type"); !type.empty()) {
      facts += "<dt>Driver</dt><dd><code>" + HtmlEscape(type) + "</code></dd>";
    }
    if (std::string entry = TextEntry(*main, "entrypoint"); !entry.empty()) {
      facts += "<dt>Entry point</dt><dd><code>" + HtmlEscape(entry) + "</code></dd>";
    }
  }
  return Section("Record", facts + "</dl>");
}

// The field of one declared input, named kInputFieldPrefix + its name, of a kind that suits its
// type; the value sent before is shown again (a file cannot be).
std::string TypedInputField(const DeclaredInput& input, const FormFields& sent) {
  // The prefix keeps declared names apart from the form's own fields: an input called form_token
  // cannot collide with the hidden token. Predict looks values up under the same prefixed name.
  const std::string name = std::string(kInputFieldPrefix) + input.name;
  const std::string id = "input-" + input.name;
  const auto previous = sent.find(name);
  const std::string value = previous == sent.end() ? std::string() : previous->second;
  const std::string named = " id=\"" + HtmlEscape(id) + "\" name=\"" + HtmlEscape(name) +
                            "\" data-type=\"" + HtmlEscape(input.type) + "\"";
  const std::string label =
      HtmlEscape(input.name) + " <span class=\"muted\">" + HtmlEscape(input.type) + "</span>";
  // A ticked box sends "true" and an unticked one sends nothing, so only that exact text ticks it
  // again. It is not marked required, as the browser would then insist on a tick and false could
  // not be sent.
  if (input.type == "bool") {
    return "<div class=\"field\"><label class=\"check\"><input type=\"checkbox\" value=\"true\"" +
           named + (value == "true" ? " checked" : "") + ">" + label + "</label></div>";
  }
  std::string control;
  if (input.type == "image" || input.type == "bytes") {
    // A browser does not accept a preset value for a file field, so after each prediction the file
    // has to be chosen again. The accept attribute only filters the file dialog; it does not check
    // what is sent.
    control = "<input type=\"file\" required" + named +
              (input.type == "image" ? " accept=\"image/*\"" : "") + ">";
  } else if (input.type == "int" || input.type.starts_with("float")) {
    // Number fields allow whole steps unless told otherwise, so without "any" a browser would
    // refuse 0.5 for a float. The prefix test above also takes in types such as float32.
    control = "<input type=\"number\" required step=\"" +
              std::string(input.type == "int" ? "1" : "any") + "\"" + named + " value=\"" +
              HtmlEscape(value) + "\">";
  } else {
    // Empty text is not valid JSON, so these two types must be filled in. Other types that end up
    // here may be left empty, because an empty string is a proper value.
    const bool json = input.type == "json" || input.type == "array";
    control = "<textarea spellcheck=\"false\"" + std::string(json ? " required" : "") +
              " class=\"short\"" + named + ">" + HtmlEscape(value) + "</textarea>";
  }
  return "<div class=\"field\"><label for=\"" + HtmlEscape(id) + "\">" + label + "</label>" +
         control + "</div>";
}

std::string PredictionSection(const ModelPageView& view, const std::string& formToken) {
  // Unless the model is LIVE, the whole fieldset is disabled, and with it the send button inside.
  // The hint is in the page either way and merely hidden, so a change of status needs no new
  // markup.
  const bool live = view.model.status == "LIVE";
  const std::vector<DeclaredInput> declared = DeclaredInputsOf(view.model);
  std::string fields;
  // Without declared inputs, because the model file has none or cannot be read, the user writes
  // the JSON text in a single field named input.
  if (declared.empty()) {
    fields =
        "<div class=\"field\"><label for=\"input\">Input (JSON)</label>"
        "<textarea id=\"input\" name=\"input\" spellcheck=\"false\">" +
        HtmlEscape(view.input) + "</textarea></div>";
  } else {
    for (const DeclaredInput& input : declared) fields += TypedInputField(input, view.typedValues);
  }
  // A typed form may carry files: they go as they are, in a multipart body.
  std::string out =
      "<form method=\"post\" action=\"" + HtmlEscape(ModelPath(view.model.key) + "/predict") +
      "\"" + (declared.empty() ? "" : " enctype=\"multipart/form-data\"") + ">" +
      FormTokenField(formToken) + "<fieldset id=\"predict-fields\"" + (live ? "" : " disabled") +
      ">" + fields + "<p class=\"hint\" id=\"predict-hint\"" + (live ? " hidden" : "") +
      ">Predictions can be sent once the model is LIVE.</p>"
      "<button type=\"submit\">Send prediction</button></fieldset></form>";
  // A refusal takes precedence over an answer. A page that was opened without sending anything has
  // neither, and gets the form alone.
  if (!view.predictionRefusal.empty()) {
    out += "<div class=\"answer\"><div class=\"notice error\" id=\"prediction-error\">" +
           HtmlEscape(view.predictionRefusal) + "</div></div>";
  } else if (view.answer) {
    out += "<div class=\"answer\"><h2>Answer</h2><pre id=\"answer\">" + HtmlEscape(*view.answer) +
           "</pre></div>";
  }
  return Section("Prediction", out);
}

}  // namespace

std::string RenderPage(const PageFrame& frame, std::string_view body) {
  std::string page =
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>" +
      HtmlEscape(frame.title) +
      " · nimbo emulator</title>"
      "<link rel=\"stylesheet\" href=\"/static/site.css\">"
      "<script src=\"/static/site.js\" defer></script></head><body>"
      "<header><div class=\"bar\"><a class=\"brand\" href=\"/\">nimbo emulator</a><nav>";
  // The user name alone decides between the two headers. A frame that sets it must set formToken
  // as well, because the sign-out form posts that token.
  if (!frame.username.empty()) {
    page += "<a href=\"/\">Models</a><a href=\"/new\">New model</a><span class=\"who\">" +
            HtmlEscape(frame.username) + "</span><form method=\"post\" action=\"/signout\">" +
            FormTokenField(frame.formToken) +
            "<button type=\"submit\" id=\"signout\">Sign out</button></form>";
  } else {
    page += "<a href=\"/signin\">Sign in</a>";
  }
  page += "</nav></div></header><main";
  // Goes in unescaped, since it holds whole attributes; the caller escapes the values inside, as
  // ShowModel does with its path.
  if (!frame.mainAttributes.empty()) page += " " + frame.mainAttributes;
  page += ">";
  if (!frame.notice.empty()) {
    // Starts from a std::string because two string literals cannot be joined with a plus sign.
    page += std::string("<div class=\"notice") + (frame.noticeIsError ? " error" : "") +
            "\" id=\"notice\">" + HtmlEscape(frame.notice) + "</div>";
  }
  page += body;
  page += "</main></body></html>\n";
  return page;
}

// The user is not part of the path; the handlers take it from the session. A model "my model" with
// tag latest gives /models/my%20model/latest.
std::string ModelPath(const ModelKey& key) {
  return "/models/" + EncodePathSegment(key.name) + "/" + EncodePathSegment(key.tag);
}

// A commit shorter than 7 characters comes back whole, and an empty one is allowed, since substr
// only throws when the start lies beyond the end.
std::string ShortCommit(std::string_view commit) { return std::string(commit.substr(0, 7)); }

std::string ChangeTime(std::int64_t ms) {
  if (ms <= 0) return "";
  // Whole seconds, with the rest dropped: 1746108202999 becomes 1746108202, shown as 2025-05-01
  // 14:03:22 UTC.
  const time_t seconds = static_cast<time_t>(ms / 1000);
  struct tm utc {};
  // gmtime_r fills the local struct, whereas gmtime would use one shared by requests that run at
  // the same time.
  if (gmtime_r(&seconds, &utc) == nullptr) return "";
  char text[32];
  // The text for a four-digit year takes 23 characters and a closing null, well within 32. On a
  // return of 0 the buffer's content is undefined, so it must not be used.
  if (strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc) == 0) return "";
  return text;
}

bool CanDeploy(const ModelRecord& model) {
  // Any other status will do once there is a commit, so a FAILED model can be deployed again
  // without tearing it down first.
  return !model.commit.empty() && model.status != "LIVE" && !Moving(model.status);
}

bool CanTeardown(const ModelRecord& model) {
  // FAILED is the one status where both buttons may be active; during TEARING_DOWN neither is.
  return model.status == "LIVE" || model.status == "DEPLOYING" || model.status == "FAILED";
}

std::string SignedOutBody() {
  return "<section class=\"card\"><h1>Your models, on this machine</h1>"
         "<p>This is the website of the nimbo emulator. Sign in with a user of the emulator to "
         "create models, watch them deploy, read their logs and send them predictions.</p>"
         "<p><a class=\"button\" href=\"/signin\" id=\"signin\">Sign in</a></p></section>";
}

std::string ModelListBody(const std::vector<ModelRecord>& models) {
  std::string body = "<h1>Models</h1>";
  // Returns before the table, so a page without models has no data-statuses attribute and no rows
  // to update.
  if (models.empty()) {
    return body +
           "<section class=\"card\"><p>You have no models yet.</p>"
           "<p><a class=\"button\" href=\"/new\">Create a model</a></p></section>";
  }
  body +=
      "<section class=\"card\"><table class=\"models\" data-statuses=\"/statuses\"><thead><tr>"
      "<th>Name</th><th>Tag</th><th>Status</th><th>Commit</th><th>Last change</th></tr></thead>"
      "<tbody>";
  for (const ModelRecord& m : models) {
    // The name and tag attributes hold the same values as the entries of the Statuses answer,
    // which is how a row and its entry can be matched.
    body += "<tr data-name=\"" + HtmlEscape(m.key.name) + "\" data-tag=\"" + HtmlEscape(m.key.tag) +
            "\" data-status=\"" + HtmlEscape(m.status) + "\"><td class=\"name\"><a href=\"" +
            HtmlEscape(ModelPath(m.key)) + "\">" + HtmlEscape(m.key.name) +
            "</a></td><td data-label=\"Tag\">" + HtmlEscape(m.key.tag) +
            "</td><td data-label=\"Status\">" + StatusBadge(m.status) +
            "</td><td data-label=\"Commit\"><code class=\"commit\">" +
            (m.commit.empty() ? std::string("—") : HtmlEscape(ShortCommit(m.commit))) +
            "</code></td><td data-label=\"Last change\" class=\"changed\">" +
            HtmlEscape(ChangeTime(m.changedMs)) + "</td></tr>";
  }
  return body + "</tbody></table></section>";
}

std::string NewModelBody(const std::string& formToken, std::string_view name,
                         std::string_view refusal) {
  std::string body = "<h1>New model</h1>";
  // The first visit passes an empty refusal and an empty name; CreateModel passes both after a
  // refused attempt. The name is escaped within its attribute, where a bare quote would end the
  // value.
  if (!refusal.empty()) {
    body += "<div class=\"notice error\" id=\"refusal\">" + HtmlEscape(refusal) + "</div>";
  }
  return body + "<section class=\"card\"><form method=\"post\" action=\"/new\">" +
         FormTokenField(formToken) +
         "<div class=\"field\"><label for=\"name\">Name</label><input type=\"text\" id=\"name\" "
         "name=\"name\" required autofocus autocomplete=\"off\" spellcheck=\"false\" value=\"" +
         HtmlEscape(name) +
         "\"><p class=\"hint\">Any name without \"/\". Its tag is <code>latest</code>: models "
         "have one version for now.</p></div><button type=\"submit\">Create model</button></form>"
         "</section>";
}

std::string ModelPageBody(const ModelPageView& view, const std::string& formToken) {
  const ModelRecord& m = view.model;
  // The pointers that Find returns below point into this value, so it has to stay alive until the
  // cards are built.
  const Value spec = SpecOf(m);
  std::string body = "<p class=\"crumbs\"><a href=\"/\">Models</a></p><h1>" +
                     HtmlEscape(m.key.name) + "<span class=\"muted\">:" + HtmlEscape(m.key.tag) +
                     "</span> " + StatusBadge(m.status, "status") + "</h1>";
  body +=
      "<div class=\"actions\">" +
      ButtonForm(ModelPath(m.key) + "/deploy", formToken, "deploy", "Deploy", "", CanDeploy(m)) +
      ButtonForm(ModelPath(m.key) + "/teardown", formToken, "teardown", "Tear down", "danger",
                 CanTeardown(m)) +
      "</div>";
  // An empty commit means that nothing was pushed yet; the Deploy button above is disabled for the
  // same reason, and this card tells how to get past it.
  if (m.commit.empty()) body += NextStepsSection(m);
  body += RecordSection(m, spec) + "<div class=\"grid\">" +
          Section("Resources", FactsOf(spec.Find(Value("resources")))) +
          Section("Input space", FactsOf(spec.Find(Value("input_space")))) +
          Section("Output space", FactsOf(spec.Find(Value("output_space")))) + "</div>";
  body += PredictionSection(view, formToken);
  // The page shows the end of a long log (and its script keeps it so as the log grows).
  const std::string leftOut = "… (earlier lines left out: nimbo logs " + m.key.name + ":" +
                              m.key.tag + " shows the whole log)\n";
  // The line about missing text is put in front only when the log was cut, but the pre element
  // carries it in an attribute in either case, as a short log may outgrow the page later.
  std::string log = view.logCut ? leftOut : "";
  log += view.log;
  const std::string pre =
      "<pre class=\"log\" id=\"log\" data-left-out=\"" + HtmlEscape(leftOut) + "\"";
  // The data-empty mark tells the placeholder sentence from real log text, so that it can be
  // replaced and not added to when the first lines arrive.
  body += Section("Log", log.empty() ? pre + " data-empty=\"1\">The log is empty so far.</pre>"
                                     : pre + ">" + HtmlEscape(log) + "</pre>");
  return body;
}

std::vector<DeclaredInput> DeclaredInputsOf(const ModelRecord& model) {
  auto declared = DeclaredInputs(SpecOf(model));
  // An unreadable declaration gives an empty list, not an error, and both the form and Predict
  // then fall back to the plain JSON field.
  return declared ? *std::move(declared) : std::vector<DeclaredInput>{};
}

std::string ExampleInput(const ModelRecord& model) {
  const Value spec = SpecOf(model);
  nlohmann::json example = nlohmann::json::object();
  if (const Value* inputs = spec.Find(Value("input_space")); inputs != nullptr && inputs->IsMap()) {
    for (const auto& [key, type] : inputs->AsMap()) {
      // A JSON object has only text keys, so a key that is itself a list or a mapping cannot be
      // shown and is skipped.
      if (!key.IsScalar()) continue;
      const std::string typeName = type.IsScalar() ? ScalarText(type) : "";
      // Null stays for a type that none of the tests below names, and for one that is not a
      // scalar. At most one test matches: an input space of text: str and n: int gives "" for text
      // and 0 for n.
      nlohmann::json value = nullptr;
      if (typeName == "str") value = "";
      if (typeName == "int") value = 0;
      if (typeName == "float") value = 0.0;
      if (typeName == "bool") value = false;
      example[ScalarText(key)] = value;
    }
  }
  // Without an input space this is an empty object, which is still valid JSON to start from.
  return example.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string MessageBody(std::string_view heading, std::string_view text, std::string_view linkPath,
                        std::string_view linkText) {
  // Escaping makes linkPath fit the attribute but does not percent-encode it; a path with special
  // characters must come encoded, as from ModelPath.
  return "<section class=\"card\"><h1>" + HtmlEscape(heading) + "</h1><p id=\"message\">" +
         HtmlEscape(text) + "</p><p><a href=\"" + HtmlEscape(linkPath) + "\">" +
         HtmlEscape(linkText) + "</a></p></section>";
}

}  // namespace nimbo::emulator
