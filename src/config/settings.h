#pragma once
// The scrape settings. Kept for compatibility with existing configuration
// files; nothing in the service acts on them.

#include <string>

namespace config {

struct Settings {
  std::string ScrapeUri;
  bool Insecure = false;
};

}  // namespace config
