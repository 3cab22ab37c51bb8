#include "identity/login_page.h"

#include "common/html.h"

namespace nimbo::emulator {

std::string LoginPage(const std::map<std::string, std::string>& hiddenFields,
                      const std::string& message) {
  std::string page =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>nimbo-emulator login</title>"
      "</head><body><h1>Log in to the nimbo emulator</h1>";
  if (!message.empty()) page += "<p><strong>" + HtmlEscape(message) + "</strong></p>";
  page += "<form method=\"post\" action=\"/authorize\">";
  for (const auto& [name, value] : hiddenFields) {
    page += "<input type=\"hidden\" name=\"" + HtmlEscape(name) + "\" value=\"" +
            HtmlEscape(value) + "\">";
  }
  page +=
      "<p><label>User <input name=\"username\" autofocus></label></p>"
      "<p><label>Password <input name=\"password\" type=\"password\"></label></p>"
      "<p><button type=\"submit\">Log in</button></p></form></body></html>";
  return page;
}

}  // namespace nimbo::emulator
