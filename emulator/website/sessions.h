// The website's signed-in sessions and the sign-ins on their way, in memory: a restart of the
// emulator signs everybody out. A browser holds only a random id in a cookie; what the id stands
// for stays here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "util/error.h"

namespace nimbo::emulator {

/// One signed-in browser.
struct WebSession {
  std::string username;
  /// A bearer token of the user, issued by the store at sign-in and revoked at sign-out: what the
  /// website's own requests to the REST API (predictions) carry.
  std::string restToken;
  /// Every form that changes something carries it, and is refused without it: another site can
  /// make the browser post a form, but cannot read this token from our pages.
  std::string formToken;
};

/// A line for the top of the next page a session shows.
struct Notice {
  std::string text;
  bool isError = false;
};

/// A sign-in that went to the identity provider and has not come back yet.
struct PendingSignIn {
  std::string state;         // sent along, and must come back with the code
  std::string redirectURI;   // where the code is sent: the code exchange names it again
  std::string next;          // the website path to show once signed in
  std::string codeVerifier;  // PKCE: its challenge went along, the exchange proves it
};

class WebSessions {
 public:
  /// How many sessions and sign-ins on their way are kept; beyond it the oldest goes.
  static constexpr std::size_t kMaxSessions = 10000;
  static constexpr std::size_t kMaxPendingSignIns = 1000;
  /// How long a sign-in may take at the identity provider.
  static constexpr std::chrono::minutes kSignInLifetime{10};

  /// Keeps a new session (its form token made here); its id, for the cookie.
  Result<std::string> Open(std::string username, std::string restToken);
  /// The session with this id.
  std::optional<WebSession> Find(const std::string& id);
  /// Ends the session (its id then stands for nothing); what it was, to revoke its token.
  std::optional<WebSession> Close(const std::string& id);
  /// Keeps a notice for the next page the session shows (after a redirect).
  void SetNotice(const std::string& id, Notice notice);
  /// That notice, once (empty when there is none).
  Notice TakeNotice(const std::string& id);

  /// Keeps a sign-in on its way; the id of the cookie that binds it to the browser that started
  /// it (a callback in another browser, or a forged one, finds nothing).
  Result<std::string> BeginSignIn(PendingSignIn signIn);
  /// The sign-in of this id, taken (a state is good for one callback) unless it has expired.
  std::optional<PendingSignIn> TakeSignIn(const std::string& id);

 private:
  struct Entry {
    WebSession session;
    Notice notice;
    std::uint64_t order;  // when it was opened, for evicting the oldest
  };
  struct PendingEntry {
    PendingSignIn signIn;
    std::chrono::steady_clock::time_point started;
  };

  std::mutex mutex_;  // guards everything below
  std::map<std::string, Entry> sessions_;
  std::map<std::string, PendingEntry> pending_;
  std::uint64_t opened_ = 0;
};

/// 256 bits of the operating system's random source in unpadded base64url: session ids, form
/// tokens, sign-in states and PKCE code verifiers.
Result<std::string> NewWebSecret();

}  // namespace nimbo::emulator
