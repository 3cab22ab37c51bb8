/*
 * Turns argv into a CommandLine or the text of a usage error, and holds the help text. The first
 * argument picks the path: trust and export go to small parsers of their own, while exec, env and
 * a plain run share one loop over the options. That loop fills Options as it reads, and a seed
 * option goes to the user added last, so the order of those arguments matters. Rules that involve
 * more than one option wait until the loop has ended, because the options they compare may come in
 * either order.
 */
#include "options.h"

#include <charconv>

#include "commands/model_ops.h"
#include "deployments/resource_limits.h"
#include "rest/delayed_deployments.h"
#include "util/duration.h"

namespace nimbo::emulator {

// The raw string needs its own delimiter, help, because the text itself holds a parenthesis
// followed by a quote (the eval example of env), which would end a plain raw string. Defaults and
// limits are written out by hand here, so a change to an initial value in Options or to a range
// checked in ParseCommandLine has to be made here too.
const char* const kOptionsHelp = R"help(Usage: nimbo-emulator [options]
       nimbo-emulator exec [options] -- COMMAND [ARGS...]
       nimbo-emulator env [options]
       nimbo-emulator trust --data-dir DIR [--untrust]
       nimbo-emulator export --data-dir DIR TARGET

  exec  starts the emulator (in a fresh temporary state unless --data-dir), waits until every
        listener answers, runs COMMAND with what a client needs in its environment (ENV=local,
        NIMBO_SERVICE_URL, NIMBO_WEBSITE_URL, NIMBO_AUTH_DOMAIN, SSL_CERT_FILE, and NIMBO_CONFIG
        holding a signed-in session of the first --user), then stops the emulator and every
        deployment and exits with COMMAND's status (128+N when signal N ended it; 127 when
        COMMAND is not found and 126 when it cannot be run, both before anything starts; 125
        when the emulator fails). A stop signal sent to exec goes on to COMMAND, which has 10 s
        to end before SIGKILL; what COMMAND leaves running gets SIGTERM, and SIGKILL 10 s later.
        Its own lines go to standard error. With --ports auto, runs side by side on one machine
        each take ports of their own.
  env   prints those settings as export lines for a shell (eval "$(nimbo-emulator env
        --data-dir DIR)"); needs --data-dir, whose CA certificate it makes when missing. The
        addresses are those of the emulator running on DIR, else those of the port options;
        with --ports auto it waits up to 30 s for an emulator to start on DIR and take its ports.
  trust makes browsers trust the CA of --data-dir DIR, which issues the identity provider's
        certificate, so that its pages open without a warning: into ~/.pki/nssdb (Chromium;
        made when missing) and every Firefox profile through certutil (Debian: libnss3-tools),
        and, as root, into the system's store (update-ca-certificates). The CA vouches for
        localhost, 127.0.0.0/8 and ::1 alone. --untrust takes it out of them again.
  export writes the state of the emulator of --data-dir DIR (users, tokens and models, Git
        repositories, stored assets, logs) into the folder TARGET, which --import starts from:
        made beside TARGET and renamed into place once whole, so a failed export leaves an
        earlier one in TARGET as it was. An emulator that runs on DIR writes it itself.

Options:
  --host HOST        address of the REST API listener (default 127.0.0.1; an address beyond
                     loopback is warned about). On loopback, each listener answers only requests
                     for localhost, 127.0.0.1 or [::1] at its port (421 otherwise)
  --port PORT        port of the REST API listener (default 8080; 0 picks a free port)
  --ports auto       every listener on a free port, taken at start and held (the start lines,
                     exec's command and env name them); not with the other port options
  --data-dir DIR     keep the state in DIR (made with mode 0700 when missing; everything below
                     it kept for its user alone): the database DIR/emulator.sqlite3 (passwords and
                     tokens as hashes), the identity provider's certificates DIR/identity-*.pem,
                     the Git repositories DIR/git, the stored assets DIR/storage, the
                     deployments DIR/deployments, their logs DIR/logs and their drivers' sockets
                     DIR/runtime; one emulator at a time (default: a temporary directory removed
                     at exit)
  --import DIR       start from the export in DIR (export, --export-on-exit), into a fresh
                     state (a --data-dir without a database); what was LIVE is deployed again
  --export-on-exit DIR  as the run ends, once every deployment has stopped, write an export of
                     its state into DIR (as export does); a failed one leaves DIR as it was and
                     the run ends with status 1 (exec: 125)
  --user NAME        seed a user (repeatable); the options below apply to the last --user
  --password PW      that user's password (default: empty)
  --nickname NICK    that user's nickname (default: the user name)
  --token TOKEN      a bearer token of that user (repeatable)
  --model NAME[:TAG] a model of that user, made INACTIVE when missing, as the website's /new
                     makes it (repeatable; the tag is latest unless given)
  --start-limit T    how long a deployed model's driver may take to answer before the
                     deployment is FAILED: 90s, 5m, 1h30m (default 3m)
  --prediction-limit T  how long a prediction may take, from its request to the end of its
                     answer: past it the driver's connection is closed and the client gets 504
                     (default 5m)
  --max-predictions N   the most predictions of one model in flight at once; past it the client
                     gets 503 with Retry-After (default 64)
  --log-limit SIZE   the most each model's log keeps on disk, in bytes or with a suffix: 512Ki,
                     8Mi, 1Gi (default 8Mi, at least 128Ki); past it the oldest lines go, and the
                     log says how much went. A new deployment starts a new log
  --no-sandbox       run each deployment's driver without a sandbox, as this user's own process
                     that sees every file and address this user can (by default each runs in a
                     sandbox made with bwrap, which needs user namespaces; where they are not
                     allowed, deployments fail unless this is given)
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
                     inspect the emulator, to loopback peers only, JSON bodies from its own origin
                     only; without it those routes are 404
  --help             show this text
)help";

namespace {

// True when the whole of text is a decimal number from 0 to max. from_chars skips no blanks and
// takes no plus sign, an empty or overflowing text sets ec, and the test of end refuses trailing
// characters: "80x" stops at the x. With max 65535, "65536" and "-1" parse but fail the range. out
// may have been written even when the answer is false, so callers use it after true alone.
bool ParseNumber(const std::string& text, long max, long& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= 0 && out <= max;
}

// trust's own few options: --data-dir, which it needs, and --untrust.
Result<CommandLine> ParseTrustCommandLine(int argc, char** argv) {
  CommandLine line;
  line.mode = Mode::kTrust;
  // Starts at 2, past the program's name and the word trust.
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Help returns at once, before the check for --data-dir, so "trust --help" works without a
    // directory.
    if (arg == "--help" || arg == "-h") {
      line.showHelp = true;
      return line;
    }
    // A --data-dir that comes last or has an empty value matches neither branch and ends in the
    // error, which then names --data-dir itself.
    if (arg == "--untrust") {
      line.untrust = true;
    } else if (arg == "--data-dir" && i + 1 < argc && argv[i + 1][0] != '\0') {
      line.options.dataDir = argv[++i];
    } else {
      return Fail("trust takes --data-dir DIR and --untrust alone, not " + std::string(arg) +
                  " (see --help)");
    }
  }
  if (line.options.dataDir.empty()) {
    return Fail(
        "trust needs --data-dir DIR: browsers are to trust the CA kept there (an emulator "
        "without --data-dir makes a new one at each start)");
  }
  return line;
}

// export's: --data-dir DIR and TARGET.
Result<CommandLine> ParseExportCommandLine(int argc, char** argv) {
  CommandLine line;
  line.mode = Mode::kExport;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      line.showHelp = true;
      return line;
    }
    // As in trust, a --data-dir without a usable value drops through to the error: it starts with
    // a dash, so it cannot be taken for TARGET either.
    if (arg == "--data-dir" && i + 1 < argc && argv[i + 1][0] != '\0') {
      line.options.dataDir = argv[++i];
    } else if (!arg.starts_with("-") && !arg.empty() && line.exportTarget.empty()) {
      // The first word without a leading dash becomes TARGET; a second one finds exportTarget
      // filled and is refused. A folder whose name starts with a dash has to be given with a path,
      // such as ./-old.
      line.exportTarget = arg;
    } else {
      return Fail("export takes --data-dir DIR and TARGET alone, not " + std::string(arg) +
                  " (see --help)");
    }
  }
  // Checked after the loop, since TARGET may stand before or after --data-dir.
  if (line.options.dataDir.empty() || line.exportTarget.empty()) {
    return Fail(
        "export needs --data-dir DIR and TARGET: nimbo-emulator export --data-dir DIR "
        "TARGET");
  }
  return line;
}

}  // namespace

// A subcommand is recognised as the first argument alone. In "--port 0 exec" the word exec is read
// as an option name and fails for want of a value.
Result<CommandLine> ParseCommandLine(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "trust") return ParseTrustCommandLine(argc, argv);
  if (argc > 1 && std::string_view(argv[1]) == "export") return ParseExportCommandLine(argc, argv);
  CommandLine line;
  Options& o = line.options;
  int first = 1;
  // port starts at 8080, so its value cannot tell whether --port was given; the identity and
  // website ports start at -1 and need no such flag.
  bool portGiven = false;
  if (argc > 1 && std::string_view(argv[1]) == "exec") line.mode = Mode::kExec;
  if (argc > 1 && std::string_view(argv[1]) == "env") line.mode = Mode::kEnv;
  // Skips the word exec or env, which would otherwise be read as an option.
  if (line.mode != Mode::kServe) first = 2;
  for (int i = first; i < argc; ++i) {
    const std::string arg = argv[i];
    // What follows "--" belongs to COMMAND untouched, even words that look like the emulator's own
    // options. In the other modes "--" gets no special meaning and ends in an error.
    if (arg == "--" && line.mode == Mode::kExec) {
      line.command.assign(argv + i + 1, argv + argc);
      break;
    }
    if (arg == "--help" || arg == "-h") {
      line.showHelp = true;
      return line;
    }
    // Options without a value have to be handled above the line that takes the next argument;
    // placed below it, such a flag would swallow the option after it.
    if (arg == "--test-controls") {
      o.testControls = TestControls::kOn;
      continue;
    }
    if (arg == "--fake-deployments") {
      o.fakeDeployments = true;
      continue;
    }
    if (arg == "--no-sandbox") {
      o.noSandbox = true;
      continue;
    }
    // From here on an option takes a value, so the last argument cannot be one. An unknown word at
    // the end gets the same message, as the two cases are not told apart.
    if (i + 1 >= argc) return Fail("unknown option or missing value: " + arg);
    // The value is taken as it stands, dashes included, so a password or token may start with "-".
    const std::string value = argv[++i];
    long number = 0;
    // Guards the calls of users.back() below, which are undefined on an empty vector.
    if ((arg == "--password" || arg == "--nickname" || arg == "--token" || arg == "--model") &&
        o.users.empty()) {
      return Fail(arg + " must follow a --user");
    }
    // The conditions test the name and, where there is a rule, the value as well. A known option
    // with a bad value therefore matches no branch and reaches the last else: "--port 70000" gives
    // "bad option --port 70000 (see --help)".
    if (arg == "--host") {
      o.host = value;
    } else if (arg == "--import" && !value.empty()) {
      o.importFrom = value;
    } else if (arg == "--export-on-exit" && !value.empty()) {
      o.exportOnExit = value;
    } else if (arg == "--ports" && value == "auto") {
      o.autoPorts = true;
    } else if (arg == "--port" && ParseNumber(value, 65535, number)) {
      o.port = static_cast<int>(number);
      portGiven = true;
    } else if (arg == "--data-dir" && !value.empty()) {
      o.dataDir = value;
    } else if (arg == "--identity-host") {
      o.identityHost = value;
    } else if (arg == "--identity-port" && ParseNumber(value, 65535, number)) {
      // A given port is 0 or more and so differs from the unset -1, which the check for --ports
      // auto relies on.
      o.identityPort = static_cast<int>(number);
    } else if (arg == "--website-host") {
      o.websiteHost = value;
    } else if (arg == "--website-port" && ParseNumber(value, 65535, number)) {
      o.websitePort = static_cast<int>(number);
    } else if (arg == "--auto-approve") {
      o.autoApprove = value;
    } else if (arg == "--delay-ms" && ParseNumber(value, DelayedDeployments::kMaxDelayMs, number)) {
      o.delay = std::chrono::milliseconds(number);
      // Recorded apart from the value, because "--delay-ms 2000" equals the default and still has
      // to be refused without --fake-deployments.
      o.delayGiven = true;
    } else if (arg == "--start-limit" || arg == "--prediction-limit") {
      // Both limits share this branch, and arg picks the field at its end. Rounding up to whole
      // milliseconds keeps a positive limit positive: 1.5 ms becomes 2 ms, and anything shorter
      // than 1 ms becomes 1 ms instead of 0.
      Result<std::chrono::nanoseconds> limit = ParseDuration(value);
      // A zero time can parse well, so it is refused separately, with a message of its own since
      // there is no parse error to quote.
      if (!limit || *limit <= std::chrono::nanoseconds::zero()) {
        return Fail("bad option " + arg + " " + value + ": " +
                    (limit ? std::string("the time must be above zero") : limit.error().message) +
                    " (see --help)");
      }
      (arg == "--start-limit" ? o.startLimit : o.predictions.timeLimit) =
          std::chrono::ceil<std::chrono::milliseconds>(*limit);
    } else if (arg == "--max-predictions" && ParseNumber(value, 1 << 20, number) && number > 0) {
      // Between 1 and 1048576 (1 << 20); 0 parses but fails the condition and is reported as a bad
      // option.
      o.predictions.maxInFlight = static_cast<int>(number);
    } else if (arg == "--log-limit") {
      const std::optional<std::uint64_t> limit = ParseMemoryQuantity(value);
      // The message here and the help text both spell the lower bound out as 128Ki, so a change of
      // kSmallestCap has to reach them too.
      if (!limit || *limit < CappedLog::kSmallestCap) {
        return Fail("bad option --log-limit " + value +
                    ": a size of at least 128Ki, such as 512Ki or 8Mi (see --help)");
      }
      o.logLimit = *limit;
    } else if (arg == "--user") {
      // Filled by position: name, empty password, nickname, no tokens. The nickname starts as the
      // name, so "--user ann" alone shows ann. Repeating a name adds a second entry, since
      // duplicates are not looked for here.
      o.users.push_back({value, "", value, {}});
    } else if (arg == "--password") {
      o.users.back().password = value;
    } else if (arg == "--nickname") {
      o.users.back().nickname = value;
    } else if (arg == "--token") {
      o.users.back().tokens.push_back(value);
    } else if (arg == "--model") {
      // The tag is added before parsing: "digits" is read as "digits:latest", while "digits:v2"
      // goes in unchanged.
      Result<ModelId> id =
          ParseModelId(value.find(':') == std::string::npos ? value + ":latest" : value);
      // Turns a parsed id without a name into a failure, so that the next line reports both kinds
      // with the same prefix.
      if (id && id->name.empty()) id = Fail("Model name cannot be empty");
      if (!id) return Fail("bad option --model " + value + ": " + id.error().message);
      o.users.back().models.push_back({o.users.back().name, id->name, id->tag});
    } else {
      return Fail("bad option " + arg + " " + value + " (see --help)");
    }
  }
  // Has to wait for the end of the loop: --fake-deployments may follow --delay-ms.
  if (o.delayGiven && !o.fakeDeployments) {
    return Fail("--delay-ms applies to --fake-deployments only (see --help)");
  }
  // Catches both a missing "--" and one with nothing after it.
  if (line.mode == Mode::kExec && line.command.empty()) {
    return Fail("exec needs a command: nimbo-emulator exec [options] -- COMMAND [ARGS...]");
  }
  if (o.autoPorts) {
    // Any of the three given by hand contradicts auto, even when the value given is 0.
    if (portGiven || o.identityPort >= 0 || o.websitePort >= 0) {
      return Fail(
          "--ports auto picks every port: leave out --port, --identity-port and --website-port");
    }
    // Port 0 asks for a free port. Setting all three leaves no -1 behind, so neither 8443 nor 3000
    // is chosen later.
    o.port = o.identityPort = o.websitePort = 0;
  }
  // env prints addresses, and port 0 names none until a listener is bound. With --ports auto the
  // zeros set above are accepted, because env then takes the ports from the running emulator.
  if (line.mode == Mode::kEnv && !o.autoPorts &&
      (o.port == 0 || o.identityPort == 0 || o.websitePort == 0)) {
    return Fail("env names free ports with --ports auto alone (see --help)");
  }
  if (line.mode == Mode::kEnv && (!o.importFrom.empty() || !o.exportOnExit.empty())) {
    return Fail("env starts no emulator: --import and --export-on-exit belong to a run");
  }
  if (line.mode == Mode::kEnv && o.dataDir.empty()) {
    return Fail("env needs --data-dir DIR: the settings it prints name files that must outlast it");
  }
  return line;
}

}  // namespace nimbo::emulator
