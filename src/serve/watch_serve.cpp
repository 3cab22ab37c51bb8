#include "serve/watch_serve.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <list>
#include <optional>
#include <utility>
#include <vector>

#include "cli/console.h"
#include "serve/driver_probe.h"
#include "serve/driver_start.h"
#include "serve/reload.h"
#include "serve/routes.h"
#include "util/os_error.h"

namespace nimbo {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A new driver that has not answered by then has failed.
constexpr auto kAnswerLimit = 60s;
// How often a new driver is asked whether it answers, and the first one whether it listens.
constexpr auto kProbeEvery = 100ms;
// How long a retired driver gets to end on SIGTERM before it is killed.
constexpr auto kRetireGrace = 10s;

struct Driver {
  ChildProcess process;
  std::string program;
};

// A driver started for a change, not yet serving.
struct Candidate {
  Driver driver;
  unsigned short port = 0;
  ModelRoute route;
  ChangedFiles changes;
  Clock::time_point began, giveUpAt, nextProbe;
  std::optional<AnswerProbe> probe;
};

// A driver the front has moved on from (or a new one that failed): ended once no request uses
// it any more.
struct Retiring {
  Driver driver;
  DriverInUse use;                          // empty for a failed new driver: released at once
  std::optional<Clock::time_point> killAt;  // once SIGTERM went out
};

int MillisUntil(Clock::time_point at, Clock::time_point now) {
  if (at <= now) return 0;
  const auto millis = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
  return static_cast<int>(std::min<long long>(millis, 60'000));
}

std::string_view LastName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string_view(path)
                                    : std::string_view(path).substr(slash + 1);
}

class ReloadingServe {
 public:
  ReloadingServe(StartedServe started, TreeWatch tree, const ServeWatch& watch)
      : signals_(started.signals),
        front_(started.front),
        settings_(started.settings),
        placement_(started.placement),
        predictionURL_(std::move(started.predictionURL)),
        tree_(std::move(tree)),
        watch_(watch),
        serving_{std::move(started.driver), std::move(started.program)} {}

  Result<> Run();

 private:
  int PollTimeout(Clock::time_point now) const;
  void BeginReload(ChangedFiles changes, Clock::time_point now);
  void AdvanceCandidate(Clock::time_point now);
  void GiveUpCandidate(const std::string& reason);
  void SwitchToCandidate(Clock::time_point now);
  void AdvanceRetiring(Clock::time_point now);
  Result<> Stop(int signal);
  Result<> EndWithTheDriver();

  const StopSignalReader& signals_;
  std::unique_ptr<LocalFront>& front_;
  const FrontSettings& settings_;
  const DriverPlacement& placement_;
  const std::string predictionURL_;
  TreeWatch tree_;
  const ServeWatch& watch_;
  Driver serving_;
  bool announced_ = false;
  ChangeSettler settler_;
  std::optional<Candidate> candidate_;
  std::list<Retiring> retiring_;
};

Result<> ReloadingServe::Run() {
  std::vector<pollfd> fds;
  while (true) {
    fds.assign({{signals_.fd(), POLLIN, 0},
                {serving_.process.endedFd(), POLLIN, 0},
                {tree_.fd(), POLLIN, 0},
                {front_->ReleasedFd(), POLLIN, 0},
                {candidate_ ? candidate_->driver.process.endedFd() : -1, POLLIN, 0},
                {candidate_ && candidate_->probe ? candidate_->probe->fd() : -1,
                 candidate_ && candidate_->probe ? candidate_->probe->events() : short{0}, 0}});
    for (const Retiring& r : retiring_) fds.push_back({r.driver.process.endedFd(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), PollTimeout(Clock::now())) < 0 && errno != EINTR) {
      return Fail("waiting for the drivers: " + SystemErrorText(errno));
    }
    const Clock::time_point now = Clock::now();
    if (const std::optional<StopSignal> sig = signals_.Take()) return Stop(sig->number);
    if (serving_.process.Ended()) return EndWithTheDriver();
    if ((fds[2].revents & POLLIN) != 0) {
      TreeChanges changes = tree_.ReadChanges();
      for (const std::string& problem : changes.problems) WriteStdout("Warning: " + problem + "\n");
      settler_.Note(changes.paths, changes.lost, now);
    }
    if ((fds[3].revents & POLLIN) != 0) {
      std::uint64_t count;
      (void)!::read(front_->ReleasedFd(), &count, sizeof count);
    }
    AdvanceRetiring(now);
    if (candidate_) AdvanceCandidate(now);
    if (!candidate_ && settler_.Settled(now)) BeginReload(settler_.Take(), now);
    if (!announced_ && DriverListens(settings_)) {
      WriteStdout("Send predictions to " + predictionURL_ + "\n");
      announced_ = true;
    }
  }
}

int ReloadingServe::PollTimeout(Clock::time_point now) const {
  std::optional<Clock::time_point> next;
  const auto consider = [&next](Clock::time_point at) { next = next ? std::min(*next, at) : at; };
  if (!announced_) consider(now + kProbeEvery);
  if (!candidate_) {
    if (auto settles = settler_.SettlesAt()) consider(*settles);
  } else {
    consider(candidate_->giveUpAt);
    if (!candidate_->probe) consider(candidate_->nextProbe);
  }
  for (const Retiring& r : retiring_) {
    if (r.killAt && *r.killAt != Clock::time_point::max()) consider(*r.killAt);
  }
  return next ? MillisUntil(*next, now) : -1;
}

void ReloadingServe::BeginReload(ChangedFiles changes, Clock::time_point now) {
  const auto failed = [&changes](std::string_view reason) {
    WriteStdout(ReloadFailureBlock(changes, reason));
  };
  Result<LocalModel> model = watch_.reloadModel();
  if (!model) return failed(model.error().message);
  const Result<unsigned short> port = FreeLoopbackPort();
  if (!port) return failed(port.error().message);
  DriverPlacement placement = placement_;
  placement.port = *port;
  const Value spec = CompleteDriverSpec(model->driverSpec, placement);
  const auto specJSON = EncodeNormalisedJSON(spec);
  if (!specJSON) return failed(specJSON.error().message);
  // On the host: no development lookups run.
  const DriverCommand command =
      BuildDriverCommand(*model, spec, *specJSON, placement, std::nullopt, RunDriverLookup);
  Result<ChildProcess> process = StartDriver(command, true);
  if (!process) return failed("Cannot start the driver: " + process.error().message);
  candidate_.emplace(Candidate{
      Driver{*std::move(process), command.argv[0]},
      *port,
      ModelRoute{model->user, model->name, model->tag, ModelAnswer(model->config)},
      std::move(changes),
      now,
      now + kAnswerLimit,
      now,
      std::nullopt,
  });
}

void ReloadingServe::AdvanceCandidate(Clock::time_point now) {
  Candidate& c = *candidate_;
  if (c.driver.process.Ended()) {
    const int status = c.driver.process.Wait();
    WriteStdout(ReloadFailureBlock(
        c.changes, "the driver " + c.driver.program + " ended: " + DescribeWaitStatus(status)));
    candidate_.reset();
    return;
  }
  if (!c.probe && now >= c.nextProbe) c.probe.emplace(c.port);
  if (c.probe) {
    // A connection refused at once is done at once.
    switch (c.probe->Advance()) {
      case AnswerProbe::State::kWaiting:
        break;
      case AnswerProbe::State::kAnswered:
        return SwitchToCandidate(now);
      case AnswerProbe::State::kNoAnswer:
        c.probe.reset();
        c.nextProbe = now + kProbeEvery;
        break;
    }
  }
  if (now >= c.giveUpAt) {
    return GiveUpCandidate("the driver " + c.driver.program + " did not answer within " +
                           std::to_string(kAnswerLimit.count()) + "s");
  }
}

void ReloadingServe::GiveUpCandidate(const std::string& reason) {
  WriteStdout(ReloadFailureBlock(candidate_->changes, reason));
  candidate_->driver.process.Signal(SIGTERM);
  retiring_.push_back(
      Retiring{std::move(candidate_->driver), DriverInUse(), Clock::now() + kRetireGrace});
  candidate_.reset();
}

void ReloadingServe::SwitchToCandidate(Clock::time_point now) {
  Candidate& c = *candidate_;
  DriverInUse previous = front_->SwitchDriver(c.port, std::move(c.route));
  WriteStdout(ReloadLine(now - c.began, c.changes) + "\n");
  retiring_.push_back(Retiring{std::move(serving_), std::move(previous), std::nullopt});
  serving_ = std::move(c.driver);
  candidate_.reset();
  if (!announced_) {
    // The first driver never listened: the address holds for every driver after it.
    WriteStdout("Send predictions to " + predictionURL_ + "\n");
    announced_ = true;
  }
  AdvanceRetiring(now);
}

void ReloadingServe::AdvanceRetiring(Clock::time_point now) {
  for (auto it = retiring_.begin(); it != retiring_.end();) {
    ChildProcess& process = it->driver.process;
    if (process.Ended()) {
      process.Wait();
      it = retiring_.erase(it);
      continue;
    }
    if (!it->killAt && it->use.Released()) {
      process.Signal(SIGTERM);
      it->killAt = now + kRetireGrace;
    } else if (it->killAt && now >= *it->killAt) {
      process.Signal(SIGKILL);
      it->killAt = Clock::time_point::max();  // its end is awaited
    }
    ++it;
  }
}

Result<> ReloadingServe::Stop(int signal) {
  auto stopped = front_->Shutdown(kStopLimit);
  // Every driver stops with the serve, also when the signal reached this process alone. A
  // hang-up reaches them as the termination request it stands for.
  const int passOn = signal == SIGHUP ? SIGTERM : signal;
  serving_.process.Signal(passOn);
  if (candidate_) {
    candidate_->driver.process.Signal(passOn);
    retiring_.push_back(Retiring{std::move(candidate_->driver), DriverInUse(), std::nullopt});
    candidate_.reset();
  }
  for (Retiring& r : retiring_) r.driver.process.Signal(passOn);
  // The ones beside the serving driver get a grace period; what outlives it is killed (by its
  // owner, as it goes).
  const auto endOthers = [this] {
    for (Retiring& r : retiring_) r.driver.process.WaitFor(kRetireGrace);
    retiring_.clear();
  };
  if (!stopped) {
    serving_.process.WaitFor(kRetireGrace);
    endOthers();
    return stopped;
  }
  front_.reset();
  endOthers();
  serving_.process.Wait();
  return {};
}

Result<> ReloadingServe::EndWithTheDriver() {
  // Nothing answers the front's forwards any more: the serve ends too, and the drivers beside.
  const int status = serving_.process.Wait();
  (void)front_->Shutdown(kStopLimit);
  if (candidate_) {
    retiring_.push_back(Retiring{std::move(candidate_->driver), DriverInUse(), std::nullopt});
    candidate_.reset();
  }
  for (Retiring& r : retiring_) r.driver.process.Terminate(kRetireGrace);
  retiring_.clear();
  return Fail("The driver " + serving_.program + " ended: " + DescribeWaitStatus(status));
}

}  // namespace

Result<TreeWatch> WatchWorkingTree(const std::string& root, const ServeWatch& watch) {
  return TreeWatch::Open(root, [&watch](const std::string& path, bool isFolder) {
    if (path == watch.modelFile) return false;
    const std::string_view name = LastName(path);
    if (name == ".git") return true;  // the repository itself (or a submodule's link to its own)
    // What Python writes as it imports the model's code: a driver's own start is no change.
    if (isFolder && name == "__pycache__") return true;
    if (!isFolder && IsEditorScratchName(name)) return true;
    return watch.ignored(path);
  });
}

Result<> ServeAndReload(StartedServe started, TreeWatch tree, const ServeWatch& watch) {
  ReloadingServe serve(std::move(started), std::move(tree), watch);
  return serve.Run();
}

}  // namespace nimbo
