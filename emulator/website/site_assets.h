// The website's one stylesheet and its few lines of script, served from the website itself
// (/static/...): its pages fetch nothing from anywhere else.
#pragma once

#include <string_view>

namespace nimbo::emulator {

extern const std::string_view kSiteStylesheet;
/// Keeps the statuses of the listing, and the status and log of a model's page, current while
/// the page is open, from the website's JSON routes; it writes text only, never markup.
extern const std::string_view kSiteScript;

}  // namespace nimbo::emulator
