// The serve that reloads: once the first driver runs, the loop that watches the working tree,
// starts a new driver beside the serving one for each settled change, switches the front to it
// once it answers, retires the previous one, and stops them all on a stop signal.
#pragma once

#include <memory>
#include <string>

#include "serve/front.h"
#include "serve/serve_model.h"
#include "util/error.h"
#include "util/process.h"
#include "util/stop_signals.h"
#include "util/tree_watch.h"

namespace nimbo {

/// The watch of the working tree that `watch` describes, made before the first driver starts so
/// that no change made meanwhile goes unseen.
Result<TreeWatch> WatchWorkingTree(const std::string& root, const ServeWatch& watch);

/// What the serve has started when the reloading begins.
struct StartedServe {
  const StopSignalReader& signals;
  std::unique_ptr<LocalFront>& front;  // started
  ChildProcess driver;                 // the first driver, on placement.port
  std::string program;                 // its program's name, for the lines
  const FrontSettings& settings;
  const DriverPlacement& placement;
  std::string predictionURL;  // announced once the first driver listens
};

/// Serves and reloads until a stop signal or the serving driver's end, as Serve describes.
Result<> ServeAndReload(StartedServe started, TreeWatch tree, const ServeWatch& watch);

}  // namespace nimbo
