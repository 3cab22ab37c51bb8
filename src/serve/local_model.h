// The locally served model: its record, the driver spec and the driver's command line, on the
// host or inside a container of the model's runtime image. The emulator's deployments build
// theirs here too, from the model record the service stores, so a model runs the same way in
// both places.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/normalise.h"  // the driver spec is written with EncodeNormalisedJSON
#include "model/value.h"
#include "util/error.h"
#include "util/process.h"
#include "util/run_time_settings.h"

namespace nimbo {

inline constexpr std::string_view kPythonDriverProgram = "nimbo-python-driver";
inline constexpr std::string_view kHttpDriverProgram = "nimbo-http-driver";
/// The driver answers on this port of the machine (of the container, published as the host's)
/// unless told another with "--port".
inline constexpr unsigned short kDriverPort = 5900;
/// Tells a driver the one address to listen on. A driver on the host gets kDriverLoopback, so
/// that it answers this machine alone; in a container it gets nothing and listens on every
/// address, where the runtime publishes its port.
inline constexpr std::string_view kDriverHostVariable = "NIMBO_DRIVER_HOST";
inline constexpr std::string_view kDriverLoopback = "127.0.0.1";
/// Where the working tree is mounted inside a container.
inline constexpr std::string_view kContainerCodeRoot = "/app";
/// Set and not empty: a container serve mounts the host's driver modules over the image's.
inline constexpr std::string_view kDriverDevVariable = VariableName(RunTimeSetting::kDriverDev);
/// The driver modules mounted in development mode, in this order.
inline constexpr std::array<std::string_view, 3> kDriverModules = {"nimbo", "nimbo_python_driver",
                                                                   "nimbo_http_driver"};

/// The model being served. Built once by CreateLocalModel, only read afterwards.
struct LocalModel {
  std::string pathToYAML;  // the model file as given on the command line
  std::string user;        // the logged-in user's name
  std::string name;        // the file's "name", or "awesome"
  std::string tag;         // the file's "tag", or "latest"
  std::string image;       // the runtime image after the defaults: "nimbo/" + the file's image
  Value config;            // the checked and defaulted model file
  std::string driverType;  // main's "type": "python" or "http"
  /// What the driver is told, normalised: "assets" (always empty: the driver finds the files
  /// under "asset_root"), "entrypoint", "input_space", "output_space", "setup"; Serve adds
  /// "code_root", "asset_root" and "work_path".
  Value driverSpec;
};

/// The record of a model file that passed VerifyModelConfig and FillModelDefaults. Fails with
/// "Unknown driver type X" for a main type other than "python" and "http".
Result<LocalModel> CreateLocalModel(std::string pathToYAML, Value config, std::string user);

/// A model as the service stores it, ready to deploy: the record built from the stored model
/// file, named by the record's user, name and tag (not the file's), and the model file's
/// directory in the pushed tree.
struct StoredModel {
  LocalModel model;
  std::string workPath;  // "/"-separated, relative, never above the tree's root; "." at the root
};

/// The stored model of a record whose "spec" is specText: the model file as the push stores it,
/// checked, with its defaults filled in and "work_path" added. Fails with "the stored model file
/// is not YAML: ...", "... is empty", with "Unknown driver type X", and with "the
/// stored work_path \"P\" is not a directory inside the model's code" for an absolute path or
/// one that climbs out with "..".
Result<StoredModel> CreateStoredModel(std::string_view specText, std::string user, std::string name,
                                      std::string tag);

/// Where the driver runs and the working tree it serves.
struct DriverPlacement {
  bool useDocker = false;
  std::string repoRoot;  // absolute root of the Git working tree
  std::string workPath;  // the model file's directory relative to repoRoot ("." at the root)
  /// The port the driver answers on; any other than kDriverPort is passed as "--port PORT"
  /// (and published as PORT:PORT in a container).
  unsigned short port = kDriverPort;
};

/// "Locally serving model USER/NAME:TAG. " followed, in a container, by "Using Docker image:
/// IMAGE." (no line break).
std::string AnnouncementLine(const LocalModel& model, bool useDocker);

/// The driver spec with "code_root" and "asset_root" (both "/app" in a container, else the
/// working tree's root) and "work_path".
Value CompleteDriverSpec(const Value& driverSpec, const DriverPlacement& placement);

/// Runs one development lookup to its end (RunProcess in the program; a fake in tests).
using LookupRunner = std::function<Result<ProcessOutput>(const std::vector<std::string>& argv)>;

/// The driver's command line, the lines to print before the "Command:" line, in order, and what
/// its environment adds to ours.
struct DriverCommand {
  std::vector<std::string> argv;
  std::vector<std::string> lines;  // lookup warnings, then "line SETUP" for each setup line
  /// Variables set in the driver's environment: kDriverHostVariable=kDriverLoopback on the host.
  std::vector<std::pair<std::string, std::string>> environment;
};

/// The driver's command line for a completed spec and its JSON text. On the host it is the
/// driver program, "--port PORT" for a port other than kDriverPort, then the driver's own
/// arguments. In a container it begins
/// "docker run --rm -v ROOT:/app -p 5900:5900 -i", then, when driverDev holds a non-empty value,
/// a "-v HOST:CONTAINER" mount of each driver module found both on the host (through
/// "/usr/bin/env python") and in the image (through "docker run --rm -i IMAGE python"), then the
/// image. A module that either lookup cannot find is not mounted, and a warning line says why.
DriverCommand BuildDriverCommand(const LocalModel& model, const Value& completedSpec,
                                 const std::string& specJSON, const DriverPlacement& placement,
                                 const std::optional<std::string>& driverDev,
                                 const LookupRunner& runLookup);

/// "Command: [a b c]": the command line as a bracketed list, elements separated by spaces.
std::string CommandLine(const std::vector<std::string>& argv);

/// The driver's environment: this process's, with command.environment set.
std::vector<std::string> DriverEnvironment(const DriverCommand& command);

}  // namespace nimbo
