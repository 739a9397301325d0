#pragma once
// The status pages: "/probes", one row per configured server, and
// "/probes/<server>", that server's recent probes, each as HTML or, with
// ?format=json, as JSON. Off (404, as an unknown path) while the history
// keeps nothing (`probe_history: 0`).
//
// Thread-safety: any number of requests at once. Each copies what it shows
// out of the history under the history's lock and renders outside it.

#include <cstdint>
#include <functional>

#include "metrics/history/probe_history.h"
#include "server/http/message.h"

namespace server::pages {

class StatusPages {
 public:
  using Clock = std::function<int64_t()>;  // Unix milliseconds

  // `history` must outlive the pages.
  explicit StatusPages(const metrics::history::ProbeHistory& history, Clock now = nullptr);

  // "/probes": 400 with the reason for a query other than format and refresh.
  http::HttpResponse ServeOverview(const http::HttpRequest& request) const;
  // "/probes/<server>": 404 unless the rest of the path is a configured
  // server's name exactly; then as ServeOverview.
  http::HttpResponse ServeServer(const http::HttpRequest& request) const;

 private:
  const metrics::history::ProbeHistory& history_;
  Clock now_;
};

}  // namespace server::pages
