/*
 * Answers the two status page requests. Each handler checks the request, takes a copy of the data
 * from the history, builds a StatusPageContext and passes both to the HTML or JSON renderer.
 * Failed checks return early with a plain 404 or 400, and answer() wraps a rendered page.
 */
#include "server/pages/status_pages.h"

#include <chrono>

#include "server/pages/status_html.h"
#include "server/pages/status_json.h"
#include "server/pages/status_request.h"

namespace server::pages {

namespace {

constexpr std::string_view kNotFound = "404 page not found";

int64_t wallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The json flag sets just the content type, so callers must pass the same flag that chose the
// renderer.
http::HttpResponse answer(std::string body, bool json) {
  http::HttpResponse response;
  response.SetHeader("Content-Type", json ? "application/json" : "text/html; charset=UTF-8");
  // What a probe did a moment ago is no answer to keep.
  response.SetHeader("Cache-Control", "no-store");
  response.body = std::move(body);
  return response;
}

}  // namespace

StatusPages::StatusPages(const metrics::history::ProbeHistory& history, Clock now)
    : history_(history), now_(now ? std::move(now) : Clock(wallClockMs)) {}

http::HttpResponse StatusPages::ServeOverview(const http::HttpRequest& request) const {
  if (!history_.enabled()) return http::PlainError(404, kNotFound);
  utils::Result<StatusQuery> query = ParseStatusQuery(request.query);
  if (!query) return http::PlainError(400, query.error().Text());
  std::vector<metrics::history::ServerSummary> servers = history_.Summaries();
  // The clock is read after the summaries are copied, so time spent waiting for the copy counts
  // towards the ages shown.
  const StatusPageContext ctx{now_(), history_.interval(), history_.length(), query->refresh};
  return answer(query->json ? OverviewJson(servers, ctx) : OverviewHtml(servers, ctx), query->json);
}

http::HttpResponse StatusPages::ServeServer(const http::HttpRequest& request) const {
  const std::optional<std::string_view> name = ServerInPath(request.path);
  // The name is checked before the query, so an unknown server with a bad query gets 404, not 400.
  // The name is a view into request.path, hence the string copies for the lookups.
  if (!name || !history_.Knows(std::string(*name))) return http::PlainError(404, kNotFound);
  utils::Result<StatusQuery> query = ParseStatusQuery(request.query);
  if (!query) return http::PlainError(400, query.error().Text());
  // Gone since the look above (a reload): as if never there.
  std::optional<metrics::history::ServerProbes> probes = history_.Probes(std::string(*name));
  if (!probes) return http::PlainError(404, kNotFound);
  const StatusPageContext ctx{now_(), history_.interval(), history_.length(), query->refresh};
  return answer(query->json ? ServerJson(*probes, ctx) : ServerHtml(*probes, ctx), query->json);
}

}  // namespace server::pages
