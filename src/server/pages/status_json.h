#pragma once
// The status pages as JSON (?format=json): the same facts as the HTML, as
// README.md shows them; strings escaped as json_text.h says, times in Unix
// milliseconds, durations in seconds, a fact not known null. Pure.

#include <string>
#include <vector>

#include "metrics/history/probe_history.h"
#include "server/pages/status_page_context.h"

namespace server::pages {

std::string OverviewJson(const std::vector<metrics::history::ServerSummary>& servers, const StatusPageContext& ctx);
std::string ServerJson(const metrics::history::ServerProbes& server, const StatusPageContext& ctx);

}  // namespace server::pages
