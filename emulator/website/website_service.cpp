// The website's routes, its admission, its sessions and sign-in; the model pages' handlers are in
// model_pages.cpp.
#include "website/website_service.h"

#include <cctype>

#include "common/answers.h"
#include "common/html.h"
#include "session/browser_login.h"
#include "util/encoding.h"
#include "util/json.h"
#include "util/secret.h"
#include "website/site_assets.h"

namespace nimbo::emulator {

namespace {

using httplib::Request;
using httplib::Response;

constexpr const char* kSessionCookie = "nimbo_session";
constexpr const char* kSignInCookie = "nimbo_signin";
constexpr const char* kSignInPath = "/signin";
constexpr const char* kCallbackPath = "/signin/callback";
// Nothing but the website itself: no script, style, frame or form target from anywhere else, and
// no page of ours inside another site's frame.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'";
// The largest form the website reads (a prediction's input), as the page that refuses a larger
// one says: 8 MiB.
constexpr std::size_t kMaxBody = 8 << 20;

constexpr std::string_view kModelPattern = "/models/([^/]+)/([^/]+)";

// A cookie only this website's pages send back: never to scripts, and not with requests that
// other sites start, except a plain link followed to us.
std::string CookieLine(const char* name, const std::string& value, const char* path,
                       const char* extra = "") {
  return std::string(name) + "=" + value + "; Path=" + path + "; HttpOnly; SameSite=Lax" + extra;
}

std::string CookieFrom(const Request& req, const char* name) {
  return CookieOf(req.get_header_value("Cookie"), name).value_or("");
}

// Whether path is a path of this website that a sign-in may come back to: it starts with one "/"
// (never "//" or "/\", which browsers read as another host) and holds visible ASCII only.
bool LocalPath(std::string_view path) {
  if (path.empty() || path.size() > 2048 || path[0] != '/') return false;
  if (path.size() > 1 && (path[1] == '/' || path[1] == '\\')) return false;
  for (char c : path) {
    if (c <= ' ' || c >= 127 || c == '\\') return false;
  }
  return true;
}

// The hosts of the redirect URIs registered with the identity provider (RedirectURIs).
constexpr const char* kRedirectHosts[] = {"localhost", "127.0.0.1", "[::1]"};

// The address the browser reached us at when the provider may send it back there (one of
// kRedirectHosts with our port): the sign-in cookie is then sent back with the callback.
std::optional<std::string> RegisteredBrowserHost(const Request& req) {
  std::string host = req.get_header_value("Host");
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* registered : kRedirectHosts) {
    const std::string address = std::string(registered) + ":" + std::to_string(req.local_port);
    if (host == address) return address;
  }
  return std::nullopt;
}

// Whether a body read as it arrived is refused, and res says how: 413 past the cap (or when
// httplib found it too large), 400 when it stopped short.
bool RefuseUnreadBody(bool tooLarge, bool complete, Response& res) {
  if (tooLarge || res.status == 413) {
    res.status = 413;
    return true;
  }
  if (!complete) {
    res.status = 400;
    return true;
  }
  return false;
}

// The body of a form, read as it arrives (the forms' routes read their bodies themselves:
// httplib's own reading refuses a form body above 8 KiB). A body above kMaxBody is read to its
// end and thrown away, as httplib does with one whose announced length is too large, so that the
// browser reads the answer: nothing then, with the status 413 (400 for a body that broke off)
// for the error handler to put in words.
std::optional<std::string> ReadFormBody(const httplib::ContentReader& content, Response& res) {
  std::string body;
  bool tooLarge = false;
  const bool complete = content([&](const char* data, std::size_t size) {
    if (!tooLarge && body.size() + size > kMaxBody) {
      tooLarge = true;
      body = std::string();
    }
    if (!tooLarge) body.append(data, size);
    return true;
  });
  if (RefuseUnreadBody(tooLarge, complete, res)) return std::nullopt;
  return body;
}

// A multipart form (the typed prediction form, whose files come as they are), its parts read by
// httplib's parser as they arrive: each part's content under its name, with ReadForm's limits and
// ReadFormBody's cap on the whole.
std::optional<Result<FormFields>> ReadMultipartForm(const httplib::ContentReader& content,
                                                    Response& res) {
  FormFields fields;
  std::string* current = nullptr;
  std::size_t total = 0;
  bool tooLarge = false;
  std::optional<Error> refused;
  const bool complete = content(
      [&](const httplib::MultipartFormData& part) {
        current = nullptr;
        if (refused || tooLarge) return true;
        if (fields.size() == kMaxFormFields) {
          refused = Error{"the form has more than " + std::to_string(kMaxFormFields) + " fields"};
        } else if (!fields.emplace(part.name, std::string()).second) {
          refused = Error{"the form names a field twice"};
        } else {
          current = &fields[part.name];
        }
        return true;
      },
      [&](const char* data, std::size_t size) {
        total += size;
        if (!tooLarge && total > kMaxBody) {
          tooLarge = true;
          fields.clear();
          current = nullptr;
        }
        if (current != nullptr) current->append(data, size);
        return true;
      });
  if (RefuseUnreadBody(tooLarge, complete, res)) return std::nullopt;
  if (refused) return std::unexpected(*refused);
  return fields;
}

// The fields of a form's body, urlencoded or multipart, or why they cannot be read; nothing when
// the body itself could not be read (the status says why).
std::optional<Result<FormFields>> ReadFormFields(const Request& req,
                                                 const httplib::ContentReader& content,
                                                 Response& res) {
  if (req.is_multipart_form_data()) return ReadMultipartForm(content, res);
  const std::optional<std::string> body = ReadFormBody(content, res);
  if (!body) return std::nullopt;
  return ReadForm(req.get_header_value("Content-Type"), *body);
}

}  // namespace

std::span<const Route<WebsiteService>> WebsiteService::Routes() {
  static constexpr Route<WebsiteService> kRoutes[] = {
      {.method = Method::kGet,
       .path = "/",
       .pattern = "/",
       .help = "the signed-in user's models (name, tag, status, commit, last change), statuses "
               "kept current by the page; a sign-in link when signed out",
       .handler = &WebsiteService::Home},
      {.method = Method::kGet,
       .path = "/new",
       .pattern = "/new",
       .help = "the form that creates a model (its tag is latest)",
       .handler = &WebsiteService::NewModelForm},
      {.method = Method::kPost,
       .path = "/new",
       .pattern = "/new",
       .help = "form_token, name: creates the model by the client's name rules, then shows its "
               "page with the commands to type next",
       .reader = &WebsiteService::CreateModel},
      {.method = Method::kGet,
       .path = "/models/NAME/TAG",
       .pattern = kModelPattern,
       .help = "the model's record, resources, input and output space, deploy and teardown "
               "buttons, a prediction form and its log, followed while the page is open; 404 for "
               "a model that is not the signed-in user's",
       .handler = &WebsiteService::ModelPage},
      {.method = Method::kGet,
       .path = "/models/NAME/TAG/updates?after=POS",
       .pattern = "/models/([^/]+)/([^/]+)/updates",
       .help = R"(JSON for the page's script: {"status","commit","changed","can_deploy", )"
               R"("can_teardown","log","after"}, the log written after position POS (at most )"
               "256 KiB of it; more skips to the end)",
       .handler = &WebsiteService::ModelUpdates},
      {.method = Method::kPost,
       .path = "/models/NAME/TAG/predict",
       .pattern = "/models/([^/]+)/([^/]+)/predict",
       .help = "form_token, input (the JSON body) or input.NAME (one field per declared input, "
               "files in a multipart form): sends the body to the REST API's prediction route "
               "with a token of the signed-in user, and shows the answer on the model's page",
       .reader = &WebsiteService::Predict},
      {.method = Method::kPost,
       .path = "/models/NAME/TAG/deploy",
       .pattern = "/models/([^/]+)/([^/]+)/deploy",
       .help = "form_token: starts the deployment, as the REST API's deploy request does",
       .reader = &WebsiteService::Deploy},
      {.method = Method::kPost,
       .path = "/models/NAME/TAG/teardown",
       .pattern = "/models/([^/]+)/([^/]+)/teardown",
       .help = "form_token: starts the teardown, as the REST API's teardown request does",
       .reader = &WebsiteService::Teardown},
      {.method = Method::kGet,
       .path = "/statuses",
       .pattern = "/statuses",
       .help = R"(JSON for the listing's script: [{"name","tag","status","commit","changed"}...])",
       .handler = &WebsiteService::Statuses},
      {.method = Method::kGet,
       .path = "/signin?next=PATH",
       .pattern = kSignInPath,
       .help = "sends the browser to the identity provider's /authorize with a fresh state, "
               "bound to this browser by a cookie",
       .handler = &WebsiteService::SignIn},
      {.method = Method::kGet,
       .path = "/signin/callback?code&state",
       .pattern = kCallbackPath,
       .help = "where the provider sends the browser back: the state checked, the code traded for "
               "tokens, an HttpOnly SameSite=Lax session cookie set, then PATH",
       .handler = &WebsiteService::SignInCallback},
      {.method = Method::kPost,
       .path = "/signout",
       .pattern = "/signout",
       .help = "form_token: ends the session (and the REST API token it held)",
       .reader = &WebsiteService::SignOut},
      {.method = Method::kGet,
       .path = "/static/site.css",
       .pattern = "/static/site\\.css",
       .help = "the stylesheet",
       .handler = &WebsiteService::Stylesheet},
      {.method = Method::kGet,
       .path = "/static/site.js",
       .pattern = "/static/site\\.js",
       .help = "the script that keeps statuses and logs current",
       .handler = &WebsiteService::Script},
  };
  return kRoutes;
}

void WebsiteService::Mount(httplib::Server& server) {
  MountRoutes(server, *this, Routes(), &WebsiteService::Admit);
  server.set_payload_max_length(kMaxBody);
  // Unknown routes, refused methods and bodies too large answer with a page, not an empty body.
  server.set_error_handler(httplib::Server::HandlerWithResponse([](const Request&, Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    std::string title = "Not found", text = "There is no such page here.";
    if (res.status == 413) {
      title = "Too large";
      text = "The form is larger than the website takes (8 MiB).";
    } else if (res.status != 404) {
      title = "Refused";
      text = "The request was refused (status " + std::to_string(res.status) + ").";
    }
    res.set_content(
        RenderPage({.title = title}, MessageBody(title, text, "/", "Back to the models")),
        "text/html; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  }));
}

std::vector<std::string> WebsiteService::RedirectURIs(int port) {
  std::vector<std::string> uris;
  for (const char* host : kRedirectHosts) {
    uris.push_back("http://" + std::string(host) + ":" + std::to_string(port) + kCallbackPath);
  }
  return uris;
}

void WebsiteService::Connect(WebsiteConnections connections) {
  std::lock_guard lock(mu_);
  connections_ = std::move(connections);
}

WebsiteConnections WebsiteService::Connections() {
  std::lock_guard lock(mu_);
  return connections_;
}

bool WebsiteService::Admit(const Route<WebsiteService>&, const Request&, Response& res) {
  res.set_header("Content-Security-Policy", kContentSecurityPolicy);
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Referrer-Policy", "same-origin");
  res.set_header("Cache-Control", "no-store");
  return true;
}

std::optional<WebsiteService::Visitor> WebsiteService::VisitorOf(const Request& req) {
  const std::string id = CookieFrom(req, kSessionCookie);
  if (id.empty()) return std::nullopt;
  std::optional<WebSession> session = sessions_.Find(id);
  if (!session) return std::nullopt;
  return Visitor{id, std::move(*session)};
}

std::optional<WebsiteService::Visitor> WebsiteService::SignedInOrRedirect(const Request& req,
                                                                          Response& res) {
  std::optional<Visitor> visitor = VisitorOf(req);
  if (!visitor) {
    const std::string next = LocalPath(req.target) ? req.target : "/";
    res.set_redirect(std::string(kSignInPath) + "?" + EncodeFormFields({{"next", next}}), 303);
  }
  return visitor;
}

std::optional<std::pair<WebsiteService::Visitor, FormFields>> WebsiteService::CheckedForm(
    const Request& req, Response& res, const httplib::ContentReader& content) {
  // The body first, whatever the answer: a browser reads the answer only once it has sent it.
  std::optional<Result<FormFields>> fields = ReadFormFields(req, content, res);
  if (!fields) return std::nullopt;
  std::optional<Visitor> visitor = VisitorOf(req);
  if (!visitor) {
    ShowPage(res, 403, std::nullopt, "Signed out",
             MessageBody("Signed out",
                         "You are not signed in, or your session has ended: sign "
                         "in, then send the form again.",
                         kSignInPath, "Sign in"));
    return std::nullopt;
  }
  if (!*fields) {
    ShowPage(res, 400, visitor, "Form refused",
             MessageBody("Form refused", "This form was refused: " + fields->error().message + ".",
                         "/", "Back to the models"));
    return std::nullopt;
  }
  if (!SameSecret(FieldOf(**fields, "form_token"), visitor->session.formToken)) {
    ShowPage(res, 403, visitor, "Form refused",
             MessageBody("Form refused",
                         "This form was refused: it does not carry this session's form token. "
                         "Reload the page and send it again.",
                         "/", "Back to the models"));
    return std::nullopt;
  }
  return std::pair{std::move(*visitor), std::move(**fields)};
}

std::optional<ModelRecord> WebsiteService::VisitorModel(const Visitor& visitor, const Request& req,
                                                        Response& res) {
  const ModelKey key{visitor.session.username, req.matches[1].str(), req.matches[2].str()};
  Result<std::optional<ModelRecord>> model = store_.GetModel(key);
  if (!model) {
    ShowPage(res, 500, visitor, "Error",
             MessageBody("Error", model.error().message, "/", "Back to the models"));
    return std::nullopt;
  }
  if (!*model) {
    ShowPage(res, 404, visitor, "Not found",
             MessageBody("Not found", "You have no model " + key.name + ":" + key.tag + ".", "/",
                         "Back to the models"));
  }
  return *model;
}

void WebsiteService::ShowPage(Response& res, int status, const std::optional<Visitor>& visitor,
                              const std::string& title, const std::string& body, Notice notice,
                              std::string mainAttributes) {
  PageFrame frame{.title = title, .mainAttributes = std::move(mainAttributes)};
  if (visitor) {
    frame.username = visitor->session.username;
    frame.formToken = visitor->session.formToken;
    // A notice kept before a redirect shows on the page after it, unless this page has its own.
    if (notice.text.empty()) notice = sessions_.TakeNotice(visitor->sessionId);
  }
  frame.notice = std::move(notice.text);
  frame.noticeIsError = notice.isError;
  res.status = status;
  res.set_content(RenderPage(frame, body), "text/html; charset=utf-8");
}

void WebsiteService::RedirectWithNotice(Response& res, const Visitor& visitor,
                                        const std::string& path, Notice notice) {
  sessions_.SetNotice(visitor.sessionId, std::move(notice));
  res.set_redirect(path, 303);
}

void WebsiteService::SignIn(const Request& req, Response& res) {
  std::string next = req.get_param_value("next");
  if (!LocalPath(next)) next = "/";
  if (VisitorOf(req)) return res.set_redirect(next, 303);
  const std::optional<std::string> browserHost = RegisteredBrowserHost(req);
  // Reached by another name (127.0.0.2, app.localhost): the sign-in starts again at localhost,
  // where the provider may send the browser back and its cookies are then found.
  if (!browserHost) {
    return res.set_redirect("http://localhost:" + std::to_string(req.local_port) + kSignInPath +
                                "?" + EncodeFormFields({{"next", next}}),
                            303);
  }
  Result<std::string> state = NewWebSecret();
  if (!state) return AnswerText(res, 500, state.error().message);
  Result<std::string> codeVerifier = NewWebSecret();
  if (!codeVerifier) return AnswerText(res, 500, codeVerifier.error().message);
  const std::string redirectURI = "http://" + *browserHost + kCallbackPath;
  Result<std::string> signInId = sessions_.BeginSignIn({*state, redirectURI, next, *codeVerifier});
  if (!signInId) return AnswerText(res, 500, signInId.error().message);
  const AuthSettings identity = Connections().identity;
  res.set_header("Set-Cookie",
                 CookieLine(kSignInCookie, *signInId, kCallbackPath, "; Max-Age=600"));
  res.set_redirect(AuthURL(identity, "/authorize") + "?" +
                       EncodeFormFields({{"response_type", "code"},
                                         {"client_id", identity.clientID},
                                         {"redirect_uri", redirectURI},
                                         {"state", *state},
                                         {"code_challenge", PkceChallengeS256(*codeVerifier)},
                                         {"code_challenge_method", "S256"}}),
                   302);
}

void WebsiteService::SignInCallback(const Request& req, Response& res) {
  // The sign-in cookie is good for one callback, whatever becomes of it.
  res.set_header("Set-Cookie", CookieLine(kSignInCookie, "", kCallbackPath, "; Max-Age=0"));
  auto refuse = [this, &res](int status, const std::string& why) {
    ShowPage(res, status, std::nullopt, "Sign-in refused",
             MessageBody("Sign-in refused", why, kSignInPath, "Sign in again"));
  };
  std::optional<PendingSignIn> pending;
  if (std::string id = CookieFrom(req, kSignInCookie); !id.empty())
    pending = sessions_.TakeSignIn(id);
  // The state comes first: a callback this browser did not start (a forged link, another
  // browser's code) never reaches the provider.
  if (!pending || !SameSecret(req.get_param_value("state"), pending->state)) {
    return refuse(400,
                  "This sign-in was not started in this browser, or it took longer than 10 "
                  "minutes.");
  }
  if (req.has_param("error")) {
    return refuse(403,
                  "The identity provider refused the sign-in: " + req.get_param_value("error"));
  }
  Result<ProviderTokens> tokens =
      ExchangeAuthorizationCode(Connections().identity, req.get_param_value("code"),
                                pending->redirectURI, pending->codeVerifier);
  if (!tokens) return refuse(403, tokens.error().message);
  // The identity token is a REST API token of the user, issued by the store: it names the user,
  // and the session's own requests to the REST API carry it.
  const std::string* restToken = tokens->idToken.get_ptr<const std::string*>();
  Result<std::optional<std::string>> user =
      restToken ? store_.UserForToken(*restToken) : Result<std::optional<std::string>>();
  if (!user) return refuse(500, user.error().message);
  if (!*user) return refuse(403, "The identity provider's token names no user of the emulator.");
  // A session that this browser still had ends: the sign-in opens a fresh one, never the old id.
  if (std::optional<Visitor> old = VisitorOf(req)) {
    if (std::optional<WebSession> closed = sessions_.Close(old->sessionId)) {
      (void)store_.RevokeToken(closed->restToken);
    }
  }
  Result<std::string> sessionId = sessions_.Open(**user, *restToken);
  if (!sessionId) return refuse(500, sessionId.error().message);
  res.set_header("Set-Cookie", CookieLine(kSessionCookie, *sessionId, "/"));
  res.set_redirect(pending->next, 303);
}

void WebsiteService::SignOut(const Request& req, Response& res,
                             const httplib::ContentReader& content) {
  auto form = CheckedForm(req, res, content);
  if (!form) return;
  if (std::optional<WebSession> closed = sessions_.Close(form->first.sessionId)) {
    if (Result<> revoked = store_.RevokeToken(closed->restToken); !revoked) {
      return AnswerText(res, 500, revoked.error().message);
    }
  }
  res.set_header("Set-Cookie", CookieLine(kSessionCookie, "", "/", "; Max-Age=0"));
  res.set_redirect("/", 303);
}

void WebsiteService::Stylesheet(const Request&, Response& res) {
  res.set_content(std::string(kSiteStylesheet), "text/css; charset=utf-8");
  res.headers.erase("Cache-Control");
  res.set_header("Cache-Control", "no-cache");
}

void WebsiteService::Script(const Request&, Response& res) {
  res.set_content(std::string(kSiteScript), "text/javascript; charset=utf-8");
  res.headers.erase("Cache-Control");
  res.set_header("Cache-Control", "no-cache");
}

}  // namespace nimbo::emulator
