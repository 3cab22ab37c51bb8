/*
 * Filters header fields in place when a message passes from one connection to the next. Requests
 * and answers share one removal pass, and a callback lets the request side drop more fields and
 * gather facts on the way. Transfer-Encoding is removed too, so callers set the new framing and
 * keep-alive only after the rewrite.
 */
#include "front/header_policy.h"

#include <string>
#include <vector>

namespace nimbo::front {
namespace {

// Removes the hop-by-hop headers and every header that Connection names, in one pass over the
// headers (and one look-up per named header, which is rare). `alsoRemove` sees every other
// header first and may take it out too.
template <class AlsoRemove>
void RemoveConnectionHeaders(http::fields& fields, AlsoRemove alsoRemove) {
  // Owned copies, since the tokens point into a Connection field that the loop erases.
  std::vector<std::string> named;
  for (auto it = fields.begin(); it != fields.end();) {
    const http::field name = it->name();
    if (name == http::field::connection) {
      for (const auto& token : http::token_list{it->value()}) {
        if (!beast::iequals(token, "keep-alive") && !beast::iequals(token, "close")) {
          named.emplace_back(token);
        }
      }
    }
    // The callback never sees a hop-by-hop field, as the test short-circuits.
    it = IsHopByHop(name) || alsoRemove(*it) ? fields.erase(it) : std::next(it);
  }
  // Erasing by name waits until the loop ends, because it could invalidate the iterator.
  for (const std::string& name : named) fields.erase(View(name));
}

}  // namespace

bool IsHopByHop(http::field name) {
  switch (name) {
    case http::field::connection:
    case http::field::proxy_connection:
    case http::field::keep_alive:
    case http::field::proxy_authenticate:
    case http::field::proxy_authorization:
    case http::field::te:
    case http::field::trailer:
    case http::field::transfer_encoding:
    case http::field::upgrade:
      return true;
    default:
      return false;
  }
}

bool RewriteRequestHeaders(http::fields& fields, const HeaderRules& rules,
                           std::string_view clientIP) {
  std::string forwardedFor;
  bool hasHost = false;
  // When false, X-Forwarded-For fields pass unchanged unless Connection names them.
  const bool append = rules.appendForwardedFor && !clientIP.empty();
  RemoveConnectionHeaders(fields, [&](const http::fields::value_type& field) {
    switch (field.name()) {
      case http::field::expect:
        return true;
      case http::field::authorization:
        return rules.authorization == AuthorizationRule::kStrip;
      case http::field::host:
        hasHost = true;
        return false;
      case http::field::unknown:
        // Beast has no enum value for this header, so it is matched by name.
        if (append && beast::iequals(field.name_string(), "X-Forwarded-For")) {
          forwardedFor += StdView(field.value());
          forwardedFor += ", ";
          return true;
        }
        return false;
      default:
        return false;
    }
  });
  // Values "a" and "b" have become "a, b, ", so client "c" gives "a, b, c".
  if (append) {
    forwardedFor += clientIP;
    fields.insert("X-Forwarded-For", View(forwardedFor));
  }
  return hasHost;
}

void RewriteAnswerHeaders(http::fields& fields) {
  RemoveConnectionHeaders(fields, [](const http::fields::value_type&) { return false; });
}

}  // namespace nimbo::front
