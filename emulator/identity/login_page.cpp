/*
 * Builds the login page as one string: a fixed head with its styles, the message if there is one,
 * and a form that returns the hidden fields together with the user name and password.
 */
#include "identity/login_page.h"

#include "common/html.h"

namespace nimbo::emulator {

std::string LoginPage(const std::map<std::string, std::string>& hiddenFields,
                      const std::string& message) {
  std::string page =
      "<!doctype html><html><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>nimbo-emulator login</title><style>"
      "body{font:16px/1.5 system-ui,sans-serif;color:#1c2230;background:#f5f6f9;margin:0}"
      "main{max-width:24rem;margin:3rem auto;padding:1.5rem;background:#fff;"
      "border:1px solid #dde2ea;border-radius:10px}h1{font-size:1.3rem;margin-top:0}"
      "input{display:block;width:100%;box-sizing:border-box;font:inherit;padding:.45rem .6rem;"
      "margin-top:.25rem;border:1px solid #b7c0cf;border-radius:8px}"
      "button{font:inherit;font-weight:600;padding:.5rem 1.1rem;border:0;border-radius:8px;"
      "background:#2b56c8;color:#fff}</style>"
      "</head><body><main><h1>Log in to the nimbo emulator</h1>";
  if (!message.empty()) page += "<p><strong>" + HtmlEscape(message) + "</strong></p>";
  page += "<form method=\"post\" action=\"/authorize\">";
  for (const auto& [name, value] : hiddenFields) {
    // Names and values both go into quoted attributes, and the values come from the request's URL:
    // a bare quote in state would end the attribute and turn the rest into markup.
    page += "<input type=\"hidden\" name=\"" + HtmlEscape(name) + "\" value=\"" +
            HtmlEscape(value) + "\">";
  }
  // The names username and password are the ones the /authorize handler reads from the posted
  // form, so they have to change together.
  page +=
      "<p><label>User <input name=\"username\" autofocus></label></p>"
      "<p><label>Password <input name=\"password\" type=\"password\"></label></p>"
      "<p><button type=\"submit\">Log in</button></p></form></main></body></html>";
  return page;
}

}  // namespace nimbo::emulator
