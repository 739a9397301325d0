#pragma once
// The icon served at "/favicon.ico": a 32x32, 32-bit Windows icon file built
// in code. Read-only after creation, so thread-safe.

#include <string>

#include "server/http/message.h"

namespace server::pages {

class favicon {
 public:
  explicit favicon(std::string bytes) : body(std::move(bytes)) {}

  // "image/x-icon" and the icon's bytes, whatever the method.
  http::HttpResponse ServeHTTP(const http::HttpRequest& request) const;

  const std::string& Body() const { return body; }

 private:
  std::string body;
};

favicon NewFavicon();

}  // namespace server::pages
