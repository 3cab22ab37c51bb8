// The website's pages as HTML text, apart from sockets and sessions: one frame (header, notice,
// the stylesheet and script of site_assets.h) around the body of each page. Every text that comes
// from a user or a model goes through HtmlEscape; links to a model percent-encode its name and tag.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/store.h"
#include "model/typed_inputs.h"
#include "website/forms.h"

namespace nimbo::emulator {

/// What the frame of a page shows around its body.
struct PageFrame {
  std::string title = {};
  /// The signed-in user and their form token (for the sign-out form); empty when signed out.
  std::string username = {}, formToken = {};
  std::string notice = {};  // a line above the body, when not empty
  bool noticeIsError = false;
  /// Attributes of <main> that the script reads (data-updates="..."), written as given.
  std::string mainAttributes = {};
};

/// The whole page: doctype, head (viewport, stylesheet, script), header, notice and body.
std::string RenderPage(const PageFrame& frame, std::string_view body);

/// The path of a model's page: /models/NAME/TAG, name and tag percent-encoded.
std::string ModelPath(const ModelKey& key);

/// The first 7 digits of a commit, "" for none.
std::string ShortCommit(std::string_view commit);

/// A time in milliseconds since the Unix epoch as "2025-05-01 14:03:22 UTC"; "" for 0.
std::string ChangeTime(std::int64_t ms);

/// Whether a model in this status may be deployed (it has code and is neither live nor on its
/// way), and torn down (it is live, on its way up, or failed).
bool CanDeploy(const ModelRecord& model);
bool CanTeardown(const ModelRecord& model);

/// The home page of a browser that is not signed in.
std::string SignedOutBody();

/// The listing of the user's models (/).
std::string ModelListBody(const std::vector<ModelRecord>& models);

/// The /new form, with the name typed so far and the reason it was refused, if any.
std::string NewModelBody(const std::string& formToken, std::string_view name,
                         std::string_view refusal);

/// Everything a model's page shows.
struct ModelPageView {
  ModelRecord model = {};
  std::string log = {};                    // the end of the log so far
  bool logCut = false;                     // earlier lines were left out
  std::string input = {};                  // the prediction form's text
  FormFields typedValues = {};             // the typed prediction form's fields as sent
  std::optional<std::string> answer = {};  // the answer of the prediction just sent
  std::string predictionRefusal = {};      // why it was not sent or not answered
};

/// A model's page (/models/NAME/TAG): record, resources, spaces, buttons, prediction, log.
std::string ModelPageBody(const ModelPageView& view, const std::string& formToken);

/// The inputs the model file of the last push declares, in its order; none when there is no
/// model file or it cannot be read. The prediction form has one field for each, or, without
/// any, a field for the JSON text of the body.
std::vector<DeclaredInput> DeclaredInputsOf(const ModelRecord& model);

/// The JSON object an empty prediction form starts with: every input of the model's input space
/// with a value of its type ("" for str, 0 for int, 0.0 for float, false for bool, null else).
std::string ExampleInput(const ModelRecord& model);

/// A page that says one thing: a heading, a text, and a link onwards.
std::string MessageBody(std::string_view heading, std::string_view text, std::string_view linkPath,
                        std::string_view linkText);

}  // namespace nimbo::emulator
