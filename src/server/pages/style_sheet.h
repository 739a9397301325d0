#pragma once
// The landing page's built-in style sheet.

#include <string_view>

namespace server::pages {

// Two passes over the same selectors: the first sets the look and the entry
// animations, the second repeats it and adds the looping animations, winning
// wherever both set a property.
std::string_view DefaultStyleSheet();

}  // namespace server::pages
