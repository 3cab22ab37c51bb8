// The prediction route /model/USER/NAME/TAG[/PATH] on the REST port's front: a request goes to
// the model's driver and its answer comes back, both streamed, with no thread waiting on the
// driver. In order, as the request's head arrives: the owner's bearer token (401 without one,
// 403 for another user's; the body is never read for a refusal), the model's driver (404 for an
// unknown model, 503 while it is not LIVE), the model's cap on predictions in flight (503 with
// Retry-After past it); then the forwarding, under the prediction time limit (504 past it, the
// driver's connection closed). The driver sees the request as its client sent it but for the
// service's token (Authorization is not the model's to see) and the headers of one connection;
// X-Forwarded-For gains the client.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/routes.h"
#include "common/store.h"
#include "front/connection.h"
#include "front/forward.h"
#include "rest/deployments.h"
#include "serve/routes.h"

namespace nimbo::emulator {

struct PredictionLimits {
  /// How long a prediction may take from its head to the end of its answer.
  std::chrono::milliseconds timeLimit{std::chrono::minutes(5)};
  /// The most predictions of one model in flight at once.
  int maxInFlight = 64;
};

/// The owners of the bearer tokens that predictions carried, so that a prediction's token check
/// costs no database look-up; thread-safe. Good while the store's count of revoked tokens stays
/// as it was when the entries were looked up (Store::TokenRevocations).
class TokenOwners {
 public:
  explicit TokenOwners(Store& store) : store_(store) {}
  /// The owner of `token` when it is known here; nothing when it must be looked up.
  std::optional<std::string> Known(std::string_view token);
  /// Looks the owner of `token` up in the store (a blocking call) and keeps what it finds.
  Result<std::optional<std::string>> LookUp(const std::string& token);

 private:
  static constexpr std::size_t kMostKept = 4096;
  Store& store_;
  std::mutex mu_;
  std::uint64_t revocations_ = 0;  // the store's count the entries are good for
  // By the token's hash (HashToken): the tokens themselves are kept nowhere, as in the store.
  std::unordered_map<std::string, std::string> owners_;
};

/// The predictions in flight, by model; thread-safe.
class PredictionsInFlight {
 public:
  /// A place for one prediction, given back when it goes.
  class Place {
   public:
    Place(PredictionsInFlight& owner, ModelKey model) : owner_(&owner), model_(std::move(model)) {}
    Place(Place&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), model_(std::move(other.model_)) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    Place& operator=(Place&&) = delete;
    ~Place();

   private:
    PredictionsInFlight* owner_;
    ModelKey model_;
  };

  explicit PredictionsInFlight(int most) : most_(most) {}
  /// A place for a prediction of `model`; nothing when it has the most in flight already.
  std::optional<Place> Take(const ModelKey& model);

 private:
  const int most_;
  std::mutex mu_;
  std::map<ModelKey, int> counts_;
};

class PredictionForwarding {
 public:
  PredictionForwarding(Store& store, const Deployments& deployments, PredictionLimits limits);
  /// Waits for the look-ups under way (StopLookups).
  ~PredictionForwarding();
  PredictionForwarding(const PredictionForwarding&) = delete;
  PredictionForwarding& operator=(const PredictionForwarding&) = delete;

  /// Answers or forwards the prediction whose head `request` has read. Returns whether the
  /// client connection stays open.
  front::Task<bool> Serve(front::Connection& c, front::RequestParser& request,
                          const PredictionTarget& target);

  /// Waits for the look-ups under way to end, and takes no more: once the front's event loops
  /// have stopped, before they are destroyed (front/blocking.h).
  void StopLookups();

  /// The route as --help lists it.
  static std::vector<RouteHelp> Routes();

 private:
  /// Why a model whose driver does not answer gets no prediction, as its refusal (404, 503, or
  /// 500 when the store fails); a blocking call.
  PlainAnswer Unserved(const ModelKey& model, const std::string& why);

  Store& store_;
  const Deployments& deployments_;
  const PredictionLimits limits_;
  TokenOwners owners_;
  PredictionsInFlight inFlight_;
  front::ForwardPolicy policy_;
  boost::asio::thread_pool lookups_{2};  // the store's look-ups, off the event loops
};

}  // namespace nimbo::emulator
