#pragma once
// The status pages as HTML: plain server-rendered pages with the landing
// page's style sheet and a few rules of their own, no script and no other
// resource, every outside text escaped (html_text.h). Pure.

#include <string>
#include <vector>

#include "metrics/history/probe_history.h"
#include "server/pages/status_page_context.h"

namespace server::pages {

// One row per server: its state, the age of its last delivery, its last
// send and delivery durations, late and failed counts, the chart of its
// kept probes; the name links to its page.
std::string OverviewHtml(const std::vector<metrics::history::ServerSummary>& servers, const StatusPageContext& ctx);

// The server's row, then each kept probe, newest first: start, outcome,
// each SMTP step with its duration, commands and replies, TLS, where and
// when it was found and whether removed, hops and authentication results,
// and for a late probe what became of it.
std::string ServerHtml(const metrics::history::ServerProbes& server, const StatusPageContext& ctx);

}  // namespace server::pages
