/*
 * Replaces a server's answers with broken ones on demand, so that clients can be tested against
 * them. The control routes append faults to a list, and a request handler calls Answer, which
 * takes the first fault that matches the method and path, counts it down and gives the broken
 * answer in the route's place. Handlers of one httplib server share one switch, whose list and
 * counters are guarded by mu_. A stalled request waits on cleared_ until the faults are cleared,
 * its client goes or the serving thread is stopping.
 */
#include "common/faults.h"

#include <array>
#include <chrono>
#include <limits>
#include <map>
#include <string_view>
#include <utility>

#include "common/answers.h"
#include "common/connection.h"
#include "common/json_fields.h"
#include "common/thread_pool.h"

namespace nimbo::emulator {

namespace {

using httplib::Request;
using httplib::Response;

struct KindName {
  FaultKind kind;
  std::string_view name;
};

// Read both ways: Arm turns a name into its kind, KindText a kind into its name. A kind without an
// entry here cannot be armed.
constexpr std::array<KindName, 5> kKinds = {{
    {FaultKind::kHtml500, "html500"},
    {FaultKind::kGarbage, "garbage"},
    {FaultKind::kTruncated, "truncated"},
    {FaultKind::kReset, "reset"},
    {FaultKind::kStall, "stall"},
}};

std::string_view KindText(FaultKind kind) {
  for (const KindName& k : kKinds) {
    if (k.kind == kind) return k.name;
  }
  return "";
}

// The page a proxy in front of a failing server answers with, line ends and all.
constexpr std::string_view kErrorPage =
    "<html>\r\n<head><title>500 Internal Server Error</title></head>\r\n<body>\r\n"
    "<center><h1>500 Internal Server Error</h1></center>\r\n<hr><center>nimbo-emulator</center>\r\n"
    "</body>\r\n</html>\r\n";

// Neither JSON nor text: a window title, a screen clear and a colour, bytes that are no UTF-8, a
// NUL and a carriage return, which a client must not hand to a terminal as they are.
constexpr char kGarbageBytes[] =
    "\x1b]0;garbage\x07\x1b[2J\x1b[31m\xff\xfe garbage\x00 from the emulator\r\n";
// The length comes from the array, less its terminator: a view made from the pointer alone would
// end at the NUL in the middle.
constexpr std::string_view kGarbage(kGarbageBytes, sizeof kGarbageBytes - 1);

// What a cut answer announces, and the little of it that is sent.
constexpr std::size_t kAnnouncedLength = 1024;
// An object opened and never closed: 13 bytes of the 1024 announced, so the client is still owed
// 1011 when the connection ends.
constexpr std::string_view kPartialBody = R"({"partial": ")";

// Bounds how late a stall notices a client that left or a stopping thread, since neither signals
// cleared_.
constexpr auto kStallPoll = std::chrono::milliseconds(50);

void Drain(const httplib::ContentReader& body) {
  body([](const char*, std::size_t) { return true; });
}

}  // namespace

// One lock covers both lookup and insertion, so two callers for the same server cannot end up with
// different switches. The map does not keep the switch alive; the caller must hold the returned
// pointer.
std::shared_ptr<FaultSwitch> FaultSwitch::Of(httplib::Server& server) {
  static std::mutex mu;
  // Weak: a switch goes with the last handler of its server, and a server made later at the same
  // address gets a fresh one.
  static std::map<const httplib::Server*, std::weak_ptr<FaultSwitch>> switches;
  std::lock_guard lock(mu);
  std::weak_ptr<FaultSwitch>& entry = switches[&server];
  if (std::shared_ptr<FaultSwitch> existing = entry.lock()) return existing;
  auto made = std::make_shared<FaultSwitch>();
  entry = made;
  return made;
}

// Call with mu_ held, and use the pointer only while it is: arming or clearing changes the list it
// points into. Faults are tried in the order they were armed.
FaultSwitch::Fault* FaultSwitch::FindLocked(std::string_view method, const std::string& path) {
  for (Fault& fault : faults_) {
    // A used-up fault stays listed with its applied count until Clear, but gives way to the next
    // match.
    if (fault.left && *fault.left == 0) continue;
    if (fault.method != "*" && fault.method != method) continue;
    // The pattern must cover the whole path: "/v1" does not match "/v1/models".
    if (fault.pattern && !std::regex_match(path, *fault.pattern)) continue;
    return &fault;
  }
  return nullptr;
}

// Finding and counting down happen under one lock, so two requests cannot both use up the last of
// a count. With a count of 2, left goes 2, 1, 0, and the third request passes this fault by.
std::optional<FaultKind> FaultSwitch::Take(const Request& req) {
  std::lock_guard lock(mu_);
  Fault* fault = FindLocked(req.method, req.path);
  if (fault == nullptr) return std::nullopt;
  if (fault->left) --*fault->left;
  ++fault->applied;
  return fault->kind;
}

// Uses nothing up, so another request may take the fault before the caller comes to Answer.
bool FaultSwitch::Armed(std::string_view method, const std::string& path) {
  std::lock_guard lock(mu_);
  return FindLocked(method, path) != nullptr;
}

// On false, neither res nor the body has been touched and the route goes on as usual; on true, the
// route must add nothing.
bool FaultSwitch::Answer(const Request& req, Response& res, const httplib::ContentReader* body) {
  const std::optional<FaultKind> kind = Take(req);
  if (!kind) return false;
  if (body != nullptr) Drain(*body);
  switch (*kind) {
    case FaultKind::kHtml500:
      res.status = 500;
      res.set_content(std::string(kErrorPage), "text/html");
      break;
    case FaultKind::kGarbage:
      res.status = 200;
      res.set_content(std::string(kGarbage), "application/json");
      break;
    case FaultKind::kTruncated:
    case FaultKind::kReset: {
      const bool reset = *kind == FaultKind::kReset;
      // Looked up here because the provider runs after the handler has returned, and it captures
      // the descriptor rather than req. When no socket is found, a reset ends like a truncated
      // answer.
      const std::optional<int> socket = reset ? ConnectionSocket(req) : std::nullopt;
      res.status = 200;
      // The provider's false ends the answer there, and httplib closes the connection.
      res.set_content_provider(kAnnouncedLength, "application/json",
                               [reset, socket](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 sink.write(kPartialBody.data(), kPartialBody.size());
                                 if (reset && socket) ResetSocket(*socket);
                                 return false;
                               });
      break;
    }
    case FaultKind::kStall:
      Stall(req);
      DropConnection(req);
      break;
  }
  return true;
}

void FaultSwitch::Stall(const Request& req) {
  const std::optional<int> socket = ConnectionSocket(req);
  std::unique_lock lock(mu_);
  // Counting clears, rather than looking for an empty list, lets a stall go even when a new fault
  // is armed right after the clear.
  const std::uint64_t clearsAtStart = clears_;
  while (clears_ == clearsAtStart && !ServingThreadStopping()) {
    cleared_.wait_for(lock, kStallPoll);
    // The lock is held again here, so the look at the peer must not wait.
    if (socket && PeerClosed(*socket, std::chrono::milliseconds(0))) break;
  }
}

nlohmann::json FaultSwitch::ListLocked() const {
  nlohmann::json list = nlohmann::json::array();
  for (const Fault& fault : faults_) {
    list.push_back({{"route", fault.route},
                    {"method", fault.method},
                    {"kind", KindText(fault.kind)},
                    {"left", fault.left ? nlohmann::json(*fault.left) : nlohmann::json(nullptr)},
                    {"applied", fault.applied}});
  }
  return list;
}

std::span<const ControlRoute<FaultSwitch>> FaultSwitch::ControlRoutes() {
  static constexpr ControlRoute<FaultSwitch> kRoutes[] = {
      {Method::kPost, "/_emulator/faults",
       R"({"route":PATTERN or "*","method"?:M,"kind":K,"count"?:N}: the next N requests (all, )"
       "until cleared, without a count) of method M (any without one) to a public route of this "
       "listener whose decoded path matches PATTERN (a regular expression of the whole path) get "
       "fault K instead of the route's answer, after the route's token check and with the body "
       "read: html500 (500 and an HTML page), garbage (200 and bytes that are no JSON, terminal "
       "escapes among them), truncated (200 announcing 1024 bytes, 13 sent, then the connection "
       "closed), reset (the same, then the connection reset), stall (no answer until the faults "
       "are cleared, the client goes or the emulator stops; then the connection is closed). The "
       "first armed fault that matches answers; answers the list as GET",
       &FaultSwitch::Arm},
      {Method::kGet, "/_emulator/faults",
       R"(the armed faults: [{"route","method","kind","left" (null: until cleared),"applied"}...])",
       &FaultSwitch::Show},
      {Method::kDelete, "/_emulator/faults", "clears every fault and lets every stall go",
       &FaultSwitch::Clear},
  };
  return kRoutes;
}

// The fault is checked completely before the list is locked, so a refused request leaves the list
// as it was.
void FaultSwitch::Arm(const nlohmann::json& body, Response& res) {
  Fault fault;
  const std::string kind = TextMemberOr(body, "kind");
  bool known = false;
  for (const KindName& k : kKinds) {
    if (k.name == kind) {
      fault.kind = k.kind;
      known = true;
    }
  }
  if (!known)
    return AnswerText(res, 400, "kind must be html500, garbage, truncated, reset or stall");
  fault.route = TextMemberOr(body, "route");
  if (fault.route.empty()) {
    return AnswerText(res, 400, R"(route must be "*" or a regular expression of the path)");
  }
  // "*" is no valid regular expression by itself; it leaves the pattern unset, which FindLocked
  // takes as matching every path.
  if (fault.route != "*") {
    try {
      fault.pattern.emplace(fault.route);
    } catch (const std::regex_error& e) {
      return AnswerText(res, 400, std::string("route is not a regular expression: ") + e.what());
    }
  }
  fault.method = TextMemberOr(body, "method", "*");
  if (fault.method != "*" && fault.method != "GET" && fault.method != "PUT" &&
      fault.method != "POST" && fault.method != "DELETE") {
    return AnswerText(res, 400, R"(method must be GET, PUT, POST, DELETE or "*")");
  }
  Result<std::optional<std::int64_t>> count =
      IntegerMemberIn(body, "count", 1, std::numeric_limits<std::int32_t>::max());
  if (!count) return AnswerText(res, 400, count.error().message);
  fault.left = *count;
  std::lock_guard lock(mu_);
  faults_.push_back(std::move(fault));
  AnswerJson(res, 200, ListLocked());
}

void FaultSwitch::Show(const nlohmann::json&, Response& res) {
  std::lock_guard lock(mu_);
  AnswerJson(res, 200, ListLocked());
}

// The counter moves under the lock that stalls check it with, so a wake-up cannot slip in between
// their check and their wait.
void FaultSwitch::Clear(const nlohmann::json&, Response& res) {
  {
    std::lock_guard lock(mu_);
    faults_.clear();
    ++clears_;
  }
  cleared_.notify_all();
  AnswerText(res, 200, "cleared");
}

std::shared_ptr<FaultSwitch> FaultSwitchOf(httplib::Server& server) {
  return FaultSwitch::Of(server);
}

bool AnswerWithFault(FaultSwitch& faults, const Request& req, Response& res,
                     const httplib::ContentReader* body) {
  return faults.Answer(req, res, body);
}

void FaultSwitch::MountControls(httplib::Server& server) {
  {
    std::lock_guard lock(mu_);
    // Mounting again on the same switch does nothing. The lock covers the flag alone, not the
    // registration.
    if (std::exchange(controlsMounted_, true)) return;
  }
  RegisterControlRoutes<FaultSwitch>(server, shared_from_this(), ControlRoutes());
}

void MountFaultControls(httplib::Server& server) { FaultSwitch::Of(server)->MountControls(server); }

}  // namespace nimbo::emulator
