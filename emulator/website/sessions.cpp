/*
 * Keeps two maps under one mutex: sign-ins still out at the provider, and open sessions. A sign-in
 * passes from BeginSignIn to a single TakeSignIn; Open then starts the session that Find copies
 * out and Close removes. Secrets are drawn before the lock is taken, so a failed draw leaves both
 * maps unchanged.
 */
#include "website/sessions.h"

#include <algorithm>
#include <utility>

#include "session/browser_login.h"

namespace nimbo::emulator {

Result<std::string> NewWebSecret() { return NewLoginState(); }

Result<std::string> WebSessions::Open(std::string username, std::string restToken) {
  Result<std::string> id = NewWebSecret();
  if (!id) return id;
  Result<std::string> formToken = NewWebSecret();
  if (!formToken) return formToken;
  std::lock_guard lock(mutex_);
  if (sessions_.size() >= kMaxSessions) {
    // Erasing before the insert keeps the cap exact; the map cannot be empty here, so the iterator
    // is valid.
    auto oldest = std::ranges::min_element(
        sessions_, [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
    sessions_.erase(oldest);
  }
  // The counter rises under the lock, so no two sessions tie for oldest.
  sessions_[*id] =
      Entry{{std::move(username), std::move(restToken), std::move(*formToken)}, {}, ++opened_};
  return id;
}

std::optional<WebSession> WebSessions::Find(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto found = sessions_.find(id);
  if (found == sessions_.end()) return std::nullopt;
  return found->second.session;
}

std::optional<WebSession> WebSessions::Close(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto found = sessions_.find(id);
  if (found == sessions_.end()) return std::nullopt;
  WebSession closed = std::move(found->second.session);
  sessions_.erase(found);
  return closed;
}

void WebSessions::SetNotice(const std::string& id, Notice notice) {
  std::lock_guard lock(mutex_);
  // A notice for a session that has ended is dropped.
  if (auto found = sessions_.find(id); found != sessions_.end()) {
    found->second.notice = std::move(notice);
  }
}

Notice WebSessions::TakeNotice(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto found = sessions_.find(id);
  if (found == sessions_.end()) return {};
  return std::exchange(found->second.notice, Notice{});
}

Result<std::string> WebSessions::BeginSignIn(PendingSignIn signIn) {
  Result<std::string> id = NewWebSecret();
  if (!id) return id;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  // Expired entries go first, so a sign-in still in time is evicted only when 1000 such remain.
  std::erase_if(pending_,
                [now](const auto& entry) { return now - entry.second.started > kSignInLifetime; });
  if (pending_.size() >= kMaxPendingSignIns) {
    pending_.erase(std::ranges::min_element(pending_, [](const auto& a, const auto& b) {
      return a.second.started < b.second.started;
    }));
  }
  pending_[*id] = PendingEntry{std::move(signIn), now};
  return id;
}

std::optional<PendingSignIn> WebSessions::TakeSignIn(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto found = pending_.find(id);
  if (found == pending_.end()) return std::nullopt;
  PendingEntry entry = std::move(found->second);
  pending_.erase(found);
  // Checked again because the sweep runs only in BeginSignIn; an expired entry is already erased
  // by now.
  if (std::chrono::steady_clock::now() - entry.started > kSignInLifetime) return std::nullopt;
  return std::move(entry.signIn);
}

}  // namespace nimbo::emulator
