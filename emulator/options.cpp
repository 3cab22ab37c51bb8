#include "options.h"

#include <charconv>

#include "commands/model_ops.h"
#include "rest/delayed_deployments.h"
#include "util/duration.h"

namespace nimbo::emulator {

const char* const kOptionsHelp = R"help(Usage: nimbo-emulator [options]
       nimbo-emulator exec [options] -- COMMAND [ARGS...]
       nimbo-emulator env [options]

  exec  starts the emulator (in a fresh temporary state unless --data-dir), waits until every
        listener answers, runs COMMAND with what a client needs in its environment (ENV=local,
        NIMBO_AUTH_DOMAIN, SSL_CERT_FILE, and NIMBO_CONFIG holding a signed-in session of the
        first --user), then stops the emulator and every deployment and exits with COMMAND's
        status (128+N when signal N ended it). Its own lines go to standard error.
  env   prints those settings as export lines for a shell (eval "$(nimbo-emulator env
        --data-dir DIR)"); needs --data-dir, whose CA certificate it makes when missing.

Options:
  --host HOST        address of the REST API listener (default 127.0.0.1; an address beyond
                     loopback is warned about)
  --port PORT        port of the REST API listener (default 8080; 0 picks a free port)
  --data-dir DIR     keep the state in DIR (made with mode 0700 when missing): the database
                     DIR/emulator.sqlite3, the identity provider's certificates DIR/identity-*.pem,
                     the Git repositories DIR/git, the stored assets DIR/storage and the
                     deployments DIR/deployments (default: a temporary directory removed at exit)
  --user NAME        seed a user (repeatable); the options below apply to the last --user
  --password PW      that user's password (default: empty)
  --nickname NICK    that user's nickname (default: the user name)
  --token TOKEN      a bearer token of that user (repeatable)
  --model NAME[:TAG] a model of that user, made INACTIVE when missing, as the website's /new
                     makes it (repeatable; the tag is latest unless given)
  --start-limit T    how long a deployed model's driver may take to answer on its port before
                     the deployment is FAILED: 90s, 5m, 1h30m (default 3m)
  --prediction-limit T  how long a prediction may take, from its request to the end of its
                     answer: past it the driver's connection is closed and the client gets 504
                     (default 5m)
  --max-predictions N   the most predictions of one model in flight at once; past it the client
                     gets 503 with Retry-After (default 64)
  --fake-deployments run no model: a deploy request turns the status DEPLOYING, then LIVE after
                     the delay; a teardown TEARING_DOWN, then INACTIVE (tests of status sequences)
  --delay-ms MS      with --fake-deployments: the time from a deploy/teardown request to
                     LIVE/INACTIVE (default 2000, at most 86400000)
  --identity-host HOST  address of the identity provider's HTTPS listener (default 127.0.0.1)
  --identity-port PORT  its port (default 8443, or 0 when --port is 0; 0 picks a free port)
  --auto-approve USER   the login page logs USER in at once and redirects back (tests, demo)
  --website-host HOST  address of the website's listener (default 127.0.0.1)
  --website-port PORT  its port (default 3000, or 0 when --port is 0; 0 picks a free port)
  --test-controls    serve the control API (/_emulator/...) through which tests set up and
                     inspect the emulator, to loopback peers only; without it those routes are 404
  --help             show this text
)help";

namespace {

bool ParseNumber(const std::string& text, long max, long& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= 0 && out <= max;
}

}  // namespace

Result<CommandLine> ParseCommandLine(int argc, char** argv) {
  CommandLine line;
  Options& o = line.options;
  int first = 1;
  if (argc > 1 && std::string_view(argv[1]) == "exec") line.mode = Mode::kExec;
  if (argc > 1 && std::string_view(argv[1]) == "env") line.mode = Mode::kEnv;
  if (line.mode != Mode::kServe) first = 2;
  for (int i = first; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--" && line.mode == Mode::kExec) {
      line.command.assign(argv + i + 1, argv + argc);
      break;
    }
    if (arg == "--help" || arg == "-h") {
      line.showHelp = true;
      return line;
    }
    if (arg == "--test-controls") {
      o.testControls = TestControls::kOn;
      continue;
    }
    if (arg == "--fake-deployments") {
      o.fakeDeployments = true;
      continue;
    }
    if (i + 1 >= argc) return Fail("unknown option or missing value: " + arg);
    const std::string value = argv[++i];
    long number = 0;
    if ((arg == "--password" || arg == "--nickname" || arg == "--token" || arg == "--model") &&
        o.users.empty()) {
      return Fail(arg + " must follow a --user");
    }
    if (arg == "--host") {
      o.host = value;
    } else if (arg == "--port" && ParseNumber(value, 65535, number)) {
      o.port = static_cast<int>(number);
    } else if (arg == "--data-dir" && !value.empty()) {
      o.dataDir = value;
    } else if (arg == "--identity-host") {
      o.identityHost = value;
    } else if (arg == "--identity-port" && ParseNumber(value, 65535, number)) {
      o.identityPort = static_cast<int>(number);
    } else if (arg == "--website-host") {
      o.websiteHost = value;
    } else if (arg == "--website-port" && ParseNumber(value, 65535, number)) {
      o.websitePort = static_cast<int>(number);
    } else if (arg == "--auto-approve") {
      o.autoApprove = value;
    } else if (arg == "--delay-ms" && ParseNumber(value, DelayedDeployments::kMaxDelayMs, number)) {
      o.delay = std::chrono::milliseconds(number);
      o.delayGiven = true;
    } else if (arg == "--start-limit" || arg == "--prediction-limit") {
      Result<std::chrono::nanoseconds> limit = ParseDuration(value);
      if (!limit || *limit <= std::chrono::nanoseconds::zero()) {
        return Fail("bad option " + arg + " " + value + ": " +
                    (limit ? std::string("the time must be above zero") : limit.error().message) +
                    " (see --help)");
      }
      (arg == "--start-limit" ? o.startLimit : o.predictions.timeLimit) =
          std::chrono::ceil<std::chrono::milliseconds>(*limit);
    } else if (arg == "--max-predictions" && ParseNumber(value, 1 << 20, number) && number > 0) {
      o.predictions.maxInFlight = static_cast<int>(number);
    } else if (arg == "--user") {
      o.users.push_back({value, "", value, {}});
    } else if (arg == "--password") {
      o.users.back().password = value;
    } else if (arg == "--nickname") {
      o.users.back().nickname = value;
    } else if (arg == "--token") {
      o.users.back().tokens.push_back(value);
    } else if (arg == "--model") {
      Result<ModelId> id =
          ParseModelId(value.find(':') == std::string::npos ? value + ":latest" : value);
      if (id && id->name.empty()) id = Fail("Model name cannot be empty");
      if (!id) return Fail("bad option --model " + value + ": " + id.error().message);
      o.users.back().models.push_back({o.users.back().name, id->name, id->tag});
    } else {
      return Fail("bad option " + arg + " " + value + " (see --help)");
    }
  }
  if (o.delayGiven && !o.fakeDeployments) {
    return Fail("--delay-ms applies to --fake-deployments only (see --help)");
  }
  if (line.mode == Mode::kExec && line.command.empty()) {
    return Fail("exec needs a command: nimbo-emulator exec [options] -- COMMAND [ARGS...]");
  }
  if (line.mode != Mode::kServe && o.port != 8080) {
    // The client's ENV=local names this one address.
    return Fail(std::string(line.mode == Mode::kExec ? "exec" : "env") +
                " needs the REST API on port 8080, where ENV=local reaches it");
  }
  if (line.mode == Mode::kEnv && o.identityPort == 0) {
    return Fail("env needs a fixed --identity-port: a free one is known only once it is taken");
  }
  if (line.mode == Mode::kEnv && o.dataDir.empty()) {
    return Fail("env needs --data-dir DIR: the settings it prints name files that must outlast it");
  }
  return line;
}

}  // namespace nimbo::emulator
