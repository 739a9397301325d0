#pragma once
// The exposition handler with default options: gather, negotiate the
// format and the compression, encode, compress. Free of any HTTP library.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "prom/registry.h"

namespace prom {

struct HttpAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// `accept` and `acceptEncoding` are the request's header values (empty when
// absent). Thread-safe.
HttpAnswer ServeMetrics(const Registry& registry, std::string_view accept,
                        std::string_view acceptEncoding);

}  // namespace prom
