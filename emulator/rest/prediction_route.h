// The prediction route of the deployed models: a request to /model/USER/NAME/TAG, or to any path
// below it, on the REST API's address goes to that model's driver and its answer comes back, both
// streamed, for the owner's bearer token only. It is the path `nimbo serve`'s local front answers
// too, so one request works against both.
#pragma once

#include <httplib.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/routes.h"
#include "common/store.h"
#include "rest/deployments.h"
#include "rest/driver_forwarding.h"

namespace nimbo::emulator {

/// Where a request to the prediction route goes.
struct PredictionTarget {
  ModelKey model;
  std::string driverTarget;  // the path and query the driver gets: "/", "/PATH?QUERY"
};

/// Reads the raw request target "/model/USER/NAME/TAG[/PATH][?QUERY]": user, name and tag are one
/// path segment each, percent-decoded; the driver gets the rest of the path as it was sent ("/"
/// when there is none) and the query. Nothing when the target does not name a model so.
std::optional<PredictionTarget> ParsePredictionTarget(std::string_view target);

class PredictionRoute {
 public:
  PredictionRoute(Store& store, const Deployments& deployments)
      : store_(store), deployments_(deployments) {}
  void Mount(httplib::Server& server);

  static std::span<const Route<PredictionRoute>> Routes();

 private:
  /// Checks the token of the user the path names (401 without one, 403 with another user's).
  bool Admit(const Route<PredictionRoute>& route, const httplib::Request& req,
             httplib::Response& res);
  void Get(const httplib::Request& req, httplib::Response& res);
  void Post(const httplib::Request& req, httplib::Response& res,
            const httplib::ContentReader& content);
  /// Forwards the request to the model's driver when the model is LIVE; otherwise 404 for a model
  /// that does not exist, 503 for one that is not LIVE (or has no driver that answers), saying so.
  void Forward(const httplib::Request& req, httplib::Response& res,
               const httplib::ContentReader* content);

  Store& store_;
  const Deployments& deployments_;
  DriverConnections connections_;
};

}  // namespace nimbo::emulator
