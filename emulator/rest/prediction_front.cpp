/*
 * Serves a prediction as a coroutine on the front's event loops. The bearer token is checked
 * first, then the driver's address is found, a place among the model's predictions in flight is
 * taken, and the exchange is handed to front::Forward. Calls that may wait on the store run on the
 * lookups_ pool, and the coroutine resumes with their result; a token already known needs only a
 * short lock. Each step that refuses writes its own answer and ends the coroutine, so later steps
 * may rely on the earlier ones having passed.
 */
#include "rest/prediction_front.h"

#include "common/bearer.h"
#include "common/secret_hashing.h"
#include "front/blocking.h"
#include "util/duration.h"

namespace nimbo::emulator {

namespace {

using front::Connection;
using front::RequestParser;
using front::StdView;
using front::Task;

PlainAnswer Text(int status, std::string text) {
  return PlainAnswer{status, "text/plain; charset=utf-8", std::move(text), ""};
}

}  // namespace

std::optional<std::string> TokenOwners::Known(std::string_view token) {
  const std::uint64_t revocations = store_.TokenRevocations();
  std::lock_guard lock(mu_);
  // The count does not tell which token was revoked, so one revocation drops every entry. The
  // caller then goes through LookUp, which fills the map again token by token.
  if (revocations != revocations_) {
    owners_.clear();
    revocations_ = revocations;
    return std::nullopt;
  }
  const auto found = owners_.find(HashToken(token));
  if (found == owners_.end()) return std::nullopt;
  return found->second;
}

Result<std::optional<std::string>> TokenOwners::LookUp(const std::string& token) {
  // Read before the look-up: a token revoked after it changes the count, and the entry goes.
  const std::uint64_t revocations = store_.TokenRevocations();
  Result<std::optional<std::string>> owner = store_.UserForToken(token);
  // Failures and unknown tokens are not kept, so a token added later is found by the next request
  // that carries it.
  if (!owner || !*owner) return owner;
  std::lock_guard lock(mu_);
  // Another thread may have moved the count on meanwhile. Say this look-up read 4 and the map is
  // now at 5: the map is emptied and set back to 4, and the next Known, reading 5, empties it
  // again. The cost is a repeated look-up, never an entry that outlives a revocation.
  if (revocations != revocations_) {
    owners_.clear();
    revocations_ = revocations;
  }
  // Entries carry no age or use, so a full map is emptied whole instead of choosing one to drop.
  if (owners_.size() >= kMostKept) owners_.clear();
  owners_.emplace(HashToken(token), **owner);
  return owner;
}

PredictionsInFlight::Place::~Place() {
  // A moved-from place has no owner and gives nothing back, so one Take is counted down once. The
  // test must come before the lock: Take destroys its moved-from temporary while it still holds
  // mu_, and locking again there would deadlock.
  if (owner_ == nullptr) return;
  std::lock_guard lock(owner_->mu_);
  auto found = owner_->counts_.find(model_);
  // Erasing at zero keeps the map to models that have predictions in flight.
  if (found != owner_->counts_.end() && --found->second == 0) owner_->counts_.erase(found);
}

std::optional<PredictionsInFlight::Place> PredictionsInFlight::Take(const ModelKey& model) {
  std::lock_guard lock(mu_);
  // A model not in the map starts at 0. With a limit of 64, a count of 63 becomes 64 and gets a
  // place; at 64 the next one is refused.
  int& count = counts_[model];
  if (count >= most_) return std::nullopt;
  ++count;
  return Place(*this, model);
}

PredictionForwarding::PredictionForwarding(Store& store, const Deployments& deployments,
                                           PredictionLimits limits)
    : store_(store),
      deployments_(deployments),
      limits_(limits),
      owners_(store),
      inFlight_(limits.maxInFlight) {
  policy_.headers = {front::AuthorizationRule::kStrip, true};
  policy_.upstreamName = "driver";
  const std::string limit = DurationText(limits.timeLimit);
  // The limit's text is captured by value because the function is kept in policy_ and runs long
  // after the constructor has returned.
  policy_.failureAnswer = [limit](const front::ForwardFailure& failure) {
    if (failure.status == 504) {
      return Text(504, "the model's driver did not answer within the prediction time limit (" +
                           limit + ", --prediction-limit)");
    }
    return Text(failure.status, "the model's driver did not answer: " + failure.cause);
  };
}

PredictionForwarding::~PredictionForwarding() { StopLookups(); }

// The queued jobs use this object, so they are joined explicitly; the pool's own destructor would
// stop the pool first and could drop jobs still waiting.
void PredictionForwarding::StopLookups() { lookups_.join(); }

Task<bool> PredictionForwarding::Serve(Connection& c, RequestParser& request,
                                       const PredictionTarget& target) {
  // The owner's token, checked as the head arrives: a refusal never reads the body.
  const std::string_view token =
      BearerToken(StdView(request.get()[front::http::field::authorization]));
  // An empty owner stands for "no such token". A request without a token keeps it and goes to
  // RefuseBearer without a look-up.
  Result<std::optional<std::string>> owner = std::optional<std::string>();
  if (!token.empty()) {
    if (std::optional<std::string> known = owners_.Known(token)) {
      owner = std::move(known);
    } else {
      // The job owns a copy of the token, so the pool's thread holds no view into the request's
      // head.
      auto lookUp = [this, token = std::string(token)] { return owners_.LookUp(token); };
      owner = co_await front::OffLoop(lookups_, std::move(lookUp));
    }
  }
  if (const std::optional<BearerRefusal> refusal = RefuseBearer(owner, target.user)) {
    PlainAnswer answer = Text(refusal->status, refusal->text);
    if (refusal->challenge) answer.headers.emplace_back("WWW-Authenticate", kBearerChallenge);
    co_return co_await front::WriteAnswer(c, request, answer);
  }

  const ModelKey model{target.user, target.model, target.tag};
  Result<DriverAddress> driver = deployments_.PredictionAddress(model);
  if (!driver) {
    auto refuse = [this, model, why = driver.error().message] { return Unserved(model, why); };
    const PlainAnswer refusal = co_await front::OffLoop(lookups_, std::move(refuse));
    co_return co_await front::WriteAnswer(c, request, refusal);
  }

  // The place lives in the coroutine's frame until the forwarding below has ended, so a streamed
  // answer counts as in flight to its last byte.
  const std::optional<PredictionsInFlight::Place> place = inFlight_.Take(model);
  if (!place) {
    PlainAnswer busy = Text(503, Describe(model) + " has " + std::to_string(limits_.maxInFlight) +
                                     " predictions in flight, the most it takes at once "
                                     "(--max-predictions); try again shortly");
    busy.headers.emplace_back("Retry-After", "1");
    co_return co_await front::WriteAnswer(c, request, busy);
  }
  c.SetExchangeLimit(limits_.timeLimit);
  front::Upstream upstream = driver->unixSocket.empty() ? front::Upstream::Loopback(driver->port)
                                                        : front::Upstream::Unix(driver->unixSocket);
  co_return co_await front::Forward(c, request, upstream, target.driverTarget, policy_);
}

PlainAnswer PredictionForwarding::Unserved(const ModelKey& model, const std::string& why) {
  const Result<std::optional<ModelRecord>> record = store_.GetModel(model);
  if (!record) return Text(500, record.error().message);
  if (!*record) return Text(404, Describe(model) + " not found");
  if ((*record)->status != "LIVE") {
    return Text(503, Describe(model) + " is not LIVE (it is " + (*record)->status + ")");
  }
  // Reached when the record says LIVE although no address was found, for instance when the status
  // changed between the two checks.
  return Text(503, why);
}

std::vector<RouteHelp> PredictionForwarding::Routes() {
  return {
      {"POST", "/model/USER/NAME/TAG[/PATH]",
       "a prediction: forwarded to the model's driver as POST / (or /PATH), the query, headers "
       "and body as sent (but Authorization and the headers of one connection; X-Forwarded-For "
       "gains the client), both bodies streamed. Checked as the head arrives, before any of the "
       "body is read: 401 without the owner's token, 403 with another user's, 404 for an "
       "unknown model, 503 while it is not LIVE, 503 with Retry-After when the model has "
       "--max-predictions in flight; 502 when its driver does not answer, 504 past "
       "--prediction-limit"},
      {"GET", "/model/USER/NAME/TAG[/PATH]", "the same for GET"},
  };
}

}  // namespace nimbo::emulator
