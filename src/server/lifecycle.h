#pragma once
// The lifecycle endpoint, off unless --web.enable-lifecycle is given (a
// reload over HTTP is a change to the service, which not every client that
// can scrape should be able to ask for): POST /-/reload reloads the probe
// configuration, answering 200, or 500 with the reason; other methods get
// 405. Without the option the path is served as any unknown path is.
//
// Thread-safety: the handler may run in several threads at once.

#include <functional>

#include "cli/parser.h"
#include "server/http/message.h"
#include "utils/error.h"

namespace server {

inline constexpr const char* kReloadPath = "/-/reload";

// Values owned by the parser; null (a parser without the option): off.
struct LifecycleFlags {
  bool* enable = nullptr;
};

// Registers --web.enable-lifecycle.
LifecycleFlags RegisterLifecycleFlags(cli::Parser& parser);

// Reloads, then calls `done` with why the reload was refused (empty: it
// succeeded), from any thread. Returns at once.
using ReloadFunc = std::function<void(std::function<void(const utils::Error&)> done)>;

// The answer to a request for kReloadPath: deferred until `reload` is done.
http::HttpResponse ServeReload(const ReloadFunc& reload, const http::HttpRequest& request);

}  // namespace server
