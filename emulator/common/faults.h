// Faults that a test arms on a listener: the next requests to the public routes it names get a
// broken answer instead of the route's (a 500 page, garbage, a cut body, a reset connection, no
// answer at all), so that the tests can show what the client does when the network or the service
// fails. Every public route of every server passes through one switch per listener (MountRoutes
// asks it before the route's handler), so no handler knows of faults; the switch is set through
// the control routes /_emulator/faults that every listener carries with --test-controls.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/routes.h"

namespace nimbo::emulator {

enum class FaultKind {
  kHtml500,    // 500 with an HTML page, as a proxy in front of a failing server sends it
  kGarbage,    // 200 with bytes that are neither JSON nor text (terminal escapes among them)
  kTruncated,  // 200 announcing 1024 bytes, a few sent, then the connection closed
  kReset,      // the same few bytes, then the connection reset
  kStall,      // the request read whole, then no answer until released
};

class FaultSwitch : public std::enable_shared_from_this<FaultSwitch> {
 public:
  FaultSwitch() = default;
  FaultSwitch(const FaultSwitch&) = delete;
  FaultSwitch& operator=(const FaultSwitch&) = delete;

  /// The switch of server's listener, shared by every service mounted on it; made on first use
  /// and kept as long as a handler of server holds it.
  static std::shared_ptr<FaultSwitch> Of(httplib::Server& server);

  /// Answers req with the first armed fault whose method and route match it, counting it down;
  /// false when none does (the route then answers). A stalled request is held until the faults
  /// are cleared, the client goes or the server stops, and its connection then closed without an
  /// answer. body: the route's body reader, when httplib has not read the body already; the body
  /// is read whole before the fault answers, as a server would have received it.
  bool Answer(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader* body);

  /// Whether a request of `method` to the decoded `path` would get a fault now (nothing is
  /// counted): the REST port's front sends such a prediction to the servers behind it, where
  /// this switch answers it, instead of forwarding it to the model's driver.
  bool Armed(std::string_view method, const std::string& path);

  /// Registers the control routes on server (this switch's) once, however many services ask.
  void MountControls(httplib::Server& server);

  static std::span<const ControlRoute<FaultSwitch>> ControlRoutes();

 private:
  struct Fault {
    std::string route;  // "*", or a regular expression the whole decoded path must match
    std::optional<std::regex> pattern;
    std::string method;  // "*" or a method
    FaultKind kind;
    std::optional<std::int64_t> left;  // answers still to give; none: until cleared
    std::int64_t applied = 0;
  };

  /// The fault for req, counted; none when no armed fault matches.
  std::optional<FaultKind> Take(const httplib::Request& req);
  /// The first armed fault with answers left that matches method and path; under mu_.
  Fault* FindLocked(std::string_view method, const std::string& path);
  /// Holds req until the faults are cleared, its client goes or the serving thread stops.
  void Stall(const httplib::Request& req);
  nlohmann::json ListLocked() const;

  // The control routes (the table in ControlRoutes()).
  void Arm(const nlohmann::json& body, httplib::Response& res);
  void Show(const nlohmann::json& arguments, httplib::Response& res);
  void Clear(const nlohmann::json& arguments, httplib::Response& res);

  std::mutex mu_;  // guards everything below
  std::vector<Fault> faults_;
  std::uint64_t clears_ = 0;  // bumped by every clear: the stalls it releases see it change
  std::condition_variable cleared_;
  bool controlsMounted_ = false;
};

}  // namespace nimbo::emulator
