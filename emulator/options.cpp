#include "options.h"

#include <charconv>

#include "rest/delayed_deployments.h"
#include "util/duration.h"

namespace nimbo::emulator {

const char* const kOptionsHelp = R"(Usage: nimbo-emulator [options]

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
  --start-limit T    how long a deployed model's driver may take to answer on its port before
                     the deployment is FAILED: 90s, 5m, 1h30m (default 3m)
  --fake-deployments run no model: a deploy request turns the status DEPLOYING, then LIVE after
                     the delay; a teardown TEARING_DOWN, then INACTIVE (tests of status sequences)
  --delay-ms MS      with --fake-deployments: the time from a deploy/teardown request to
                     LIVE/INACTIVE (default 2000, at most 86400000)
  --identity-host HOST  address of the identity provider's HTTPS listener (default 127.0.0.1)
  --identity-port PORT  its port (default 8443, or 0 when --port is 0; 0 picks a free port)
  --auto-approve USER   the login page logs USER in at once and redirects back (tests, demo)
  --test-controls    serve the control API (/_emulator/...) through which tests set up and
                     inspect the emulator, to loopback peers only; without it those routes are 404
  --help             show this text
)";

namespace {

bool ParseNumber(const std::string& text, long max, long& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= 0 && out <= max;
}

}  // namespace

Result<CommandLine> ParseCommandLine(int argc, char** argv) {
  CommandLine line;
  Options& o = line.options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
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
    if ((arg == "--password" || arg == "--nickname" || arg == "--token") && o.users.empty()) {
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
    } else if (arg == "--auto-approve") {
      o.autoApprove = value;
    } else if (arg == "--delay-ms" && ParseNumber(value, DelayedDeployments::kMaxDelayMs, number)) {
      o.delay = std::chrono::milliseconds(number);
      o.delayGiven = true;
    } else if (arg == "--start-limit") {
      Result<std::chrono::nanoseconds> limit = ParseDuration(value);
      if (!limit || *limit <= std::chrono::nanoseconds::zero()) {
        return Fail("bad option --start-limit " + value + ": " +
                    (limit ? std::string("the time must be above zero") : limit.error().message) +
                    " (see --help)");
      }
      o.startLimit = std::chrono::ceil<std::chrono::milliseconds>(*limit);
    } else if (arg == "--user") {
      o.users.push_back({value, "", value, {}});
    } else if (arg == "--password") {
      o.users.back().password = value;
    } else if (arg == "--nickname") {
      o.users.back().nickname = value;
    } else if (arg == "--token") {
      o.users.back().tokens.push_back(value);
    } else {
      return Fail("bad option " + arg + " " + value + " (see --help)");
    }
  }
  if (o.delayGiven && !o.fakeDeployments) {
    return Fail("--delay-ms applies to --fake-deployments only (see --help)");
  }
  return line;
}

}  // namespace nimbo::emulator
