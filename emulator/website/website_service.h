// The emulator's website: what the client's "Please create it first on Nimbo website" points to
// (/new), and the pages where a signed-in user lists, creates, deploys, watches, tries and tears
// down their models. Server-rendered HTML (pages.h) on its own listener.
//
// Sign-in goes through the emulator's identity provider with the authorization-code flow, as the
// client's browser login does: the provider sends the browser back with a code and the state that
// this browser was given, and the code is traded for tokens at the provider's token endpoint. The
// session is a random id in an HttpOnly, SameSite=Lax cookie; every form that changes something
// carries the session's form token. A user reaches their own models only: another user's model
// is "not found", as an unknown one is.
#pragma once

#include <httplib.h>

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/model_logs.h"
#include "common/routes.h"
#include "common/store.h"
#include "rest/deployments.h"
#include "session/identity_client.h"
#include "website/forms.h"
#include "website/pages.h"
#include "website/sessions.h"

namespace nimbo::emulator {

/// Where the website's own requests go, known once the listeners are bound.
struct WebsiteConnections {
  /// The identity provider as a browser on this machine reaches it (domain "127.0.0.1:8443"),
  /// the client registration, and the provider's CA (the code exchange trusts it alone).
  AuthSettings identity;
  /// The REST API on loopback ("http://127.0.0.1:8080"): predictions go through its route.
  std::string restBaseURL;
};

class WebsiteService {
 public:
  WebsiteService(Store& store, ModelLogs& logs, Deployments& deployments)
      : store_(store), logs_(logs), deployments_(deployments) {}

  /// The website's routes, and an HTML page for every error answer without a body of its own.
  void Mount(httplib::Server& server);
  /// Where sign-ins and predictions go; before the listener starts.
  void Connect(WebsiteConnections connections);

  static std::span<const Route<WebsiteService>> Routes();

  /// The redirect URIs of the sign-in on a website listening on port, for the identity provider
  /// to register: the callback at localhost, 127.0.0.1 and [::1].
  static std::vector<std::string> RedirectURIs(int port);

 private:
  /// A request of a signed-in browser: its session's id and what the session holds.
  struct Visitor {
    std::string sessionId;
    WebSession session;
  };

  /// Sets the headers of every answer (a content security policy that allows nothing from
  /// elsewhere, no caching of pages); never refuses.
  bool Admit(const Route<WebsiteService>& route, const httplib::Request& req,
             httplib::Response& res);
  /// The visitor of a signed-in browser; nothing when it is not signed in.
  std::optional<Visitor> VisitorOf(const httplib::Request& req);
  /// The visitor, or (answered here) a redirect to the sign-in that comes back to this page.
  std::optional<Visitor> SignedInOrRedirect(const httplib::Request& req, httplib::Response& res);
  /// The visitor and the fields of a form that changes something, its body read from content:
  /// checked: at most 8 MiB, signed in, a form body, this session's form token. Otherwise
  /// answers 413, 403 (or 400) itself.
  std::optional<std::pair<Visitor, FormFields>> CheckedForm(const httplib::Request& req,
                                                            httplib::Response& res,
                                                            const httplib::ContentReader& content);
  /// The model of the visitor that the path names (/models/NAME/TAG...); otherwise answers 404
  /// (or 500) itself, the same for another user's model as for one that does not exist.
  std::optional<ModelRecord> VisitorModel(const Visitor& visitor, const httplib::Request& req,
                                          httplib::Response& res);
  /// Answers with a whole page around body.
  void ShowPage(httplib::Response& res, int status, const std::optional<Visitor>& visitor,
                const std::string& title, const std::string& body, Notice notice = {},
                std::string mainAttributes = "");
  /// Shows the model's page (after a prediction: with its input and answer).
  void ShowModel(httplib::Response& res, const Visitor& visitor, ModelPageView view);
  /// Keeps a notice for the visitor's next page and sends the browser to path (303).
  void RedirectWithNotice(httplib::Response& res, const Visitor& visitor, const std::string& path,
                          Notice notice);
  WebsiteConnections Connections();

  // The routes (the table in Routes()).
  void Home(const httplib::Request& req, httplib::Response& res);
  void Statuses(const httplib::Request& req, httplib::Response& res);
  void NewModelForm(const httplib::Request& req, httplib::Response& res);
  // The forms read their bodies themselves (CheckedForm).
  void CreateModel(const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& content);
  void ModelPage(const httplib::Request& req, httplib::Response& res);
  void ModelUpdates(const httplib::Request& req, httplib::Response& res);
  void Predict(const httplib::Request& req, httplib::Response& res,
               const httplib::ContentReader& content);
  void Deploy(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader& content);
  void Teardown(const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader& content);
  void SignIn(const httplib::Request& req, httplib::Response& res);
  void SignInCallback(const httplib::Request& req, httplib::Response& res);
  void SignOut(const httplib::Request& req, httplib::Response& res,
               const httplib::ContentReader& content);
  void Stylesheet(const httplib::Request& req, httplib::Response& res);
  void Script(const httplib::Request& req, httplib::Response& res);

  /// Deploy and Teardown: the action started through the deployments, or the reason it was not.
  void StartAction(const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& content, bool deploy);

  Store& store_;
  ModelLogs& logs_;
  Deployments& deployments_;
  WebSessions sessions_;
  std::mutex mu_;  // guards connections_
  WebsiteConnections connections_;
};

}  // namespace nimbo::emulator
