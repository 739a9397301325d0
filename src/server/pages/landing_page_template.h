#pragma once
// The landing page template and the small text-template engine that renders
// it: "{{.Field}}" inserts a field unchanged, "{{range .Links}}...{{end}}"
// repeats its body once per link with the link as the current value.

#include <string>
#include <string_view>

#include "server/pages/landing_page.h"
#include "utils/result.h"

namespace server::pages {

// The built-in template, registered under the name "landingPage".
extern const std::string_view kLandingPageTemplate;

// Parses `text` under `name` and renders it with `data`. Parse and execution
// errors read "template: <name>:<line>: ...".
utils::Result<std::string> RenderTemplate(std::string_view name, std::string_view text, const LandingPageConfig& data);

}  // namespace server::pages
