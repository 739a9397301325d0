/*
 * Builds both HTML pages by appending to one string. Each page starts with head(), which leaves
 * the body element open, and ends with kTail, which closes it. The summary row is shared: kRowHead
 * and appendRowCells() serve the overview's table as well as the single-server page. Below that
 * row the single-server page adds a section per probe through appendProbe(). Text from outside is
 * escaped where it is appended, while helpers that return fixed words or numbers are inserted as
 * they are.
 */
#include "server/pages/status_html.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "server/pages/html_text.h"
#include "server/pages/status_chart.h"
#include "server/pages/status_format.h"
#include "server/pages/status_request.h"
#include "server/pages/style_sheet.h"
#include "utils/duration.h"

namespace server::pages {

namespace {

using metrics::history::Outcome;
using metrics::history::ProbeRecord;
using metrics::history::ServerSummary;

// The landing page's sheet sets a centred, large look for a few links; a
// table of servers needs a calmer one. These rules come after it and win.
constexpr std::string_view kStatusStyle = R"css(
body.status { display: block; text-align: left; font-size: 15px; line-height: 1.4; padding: 20px; }
.status h1 { font-size: 2.2em; margin: 10px 0; animation: none; }
.status h2 { font-size: 1.3em; margin: 10px 0; animation: none; }
.status a { font-size: 1em; padding: 0; background: none; display: inline; text-decoration: underline; }
.status a:hover { transform: none; }
.status p { font-size: 1em; max-width: none; text-align: left; margin: 6px 0; }
.status table { border-collapse: collapse; margin: 10px 0; background: rgba(0, 0, 0, 0.15); }
.status th, .status td { padding: 4px 10px; border-bottom: 1px solid rgba(255, 255, 255, 0.25); vertical-align: top; }
.status th { text-align: left; }
.status pre { margin: 0; white-space: pre-wrap; word-break: break-all; font-size: 0.9em; }
.status section.probe { background: rgba(0, 0, 0, 0.15); border-radius: 8px; padding: 8px 14px; margin: 14px 0; }
.status dl { display: grid; grid-template-columns: max-content auto; gap: 2px 14px; margin: 6px 0; }
.status dt { font-weight: bold; }
.status dd { margin: 0; }
.status .state-delivered { color: #b9f6c7; }
.status .state-late { color: #ffd8a8; }
.status .state-failed_send { color: #ffc9c9; }
.status .chart { background: rgba(255, 255, 255, 0.85); border-radius: 3px; }
)css";

std::string head(std::string_view title, const StatusPageContext& ctx) {
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n";
  if (ctx.refresh) {
    // Rounded up to whole seconds, the unit the refresh tag takes: 1.5 s becomes 2. The floor of 1
    // keeps a zero interval from making the browser reload without pause.
    const auto seconds = std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(ctx.interval).count());
    out += fmt::format("<meta http-equiv=\"refresh\" content=\"{}\">\n", seconds);
  }
  out += "<title>";
  AppendHtmlText(out, title);
  out += "</title>\n<style>";
  out += DefaultStyleSheet();
  out += kStatusStyle;
  out += "</style>\n</head>\n<body class=\"status\">\n";
  return out;
}

constexpr std::string_view kTail = "</body>\n</html>\n";

std::string stateText(const ServerSummary& s) {
  std::string text;
  // Until a probe has completed there is no outcome to name, so the running flag alone decides the
  // text. Afterwards the last outcome leads and a running probe is just a suffix, as in "late; a
  // probe is running".
  if (!s.last) return s.running ? "running (first probe)" : "waiting for the first probe";
  switch (*s.last) {
    case Outcome::Delivered: text = "delivered in time"; break;
    case Outcome::Late: text = "late"; break;
    case Outcome::FailedSend: text = "failed send"; break;
    case Outcome::Running: text = "running"; break;
  }
  if (s.running) text += "; a probe is running";
  return text;
}

// The result is HTML, not plain text: a missing value becomes a dash written as a character
// reference. Passing it through AppendHtmlText would show the reference itself, so callers append
// it directly.
std::string optionalSeconds(const std::optional<double>& seconds) {
  return seconds ? FormatSeconds(*seconds) : "&#8212;";
}

// Writes seven cells, which must stay in the order and number of the headings in kRowHead. The
// caller opens and closes the row, so the overview can put its server name cell in front. The
// values are fixed words, numbers and the SVG, hence no escaping here.
void appendRowCells(std::string& out, const ServerSummary& s, const StatusPageContext& ctx) {
  out += fmt::format("<td class=\"state-{}\">{}</td>", StateName(s), stateText(s));
  out += "<td>" + (s.lastDeliveryMs ? FormatAge(ctx.nowMs, *s.lastDeliveryMs) : std::string("never")) + "</td>";
  out += "<td>" + optionalSeconds(s.lastSendSeconds) + "</td>";
  out += "<td>" + optionalSeconds(s.lastDeliverySeconds) + "</td>";
  out += fmt::format("<td>{}</td><td>{}</td>", s.lateTotal, s.failedSendsTotal);
  out += "<td>" + DeliveryChart(s.recent) + "</td>";
}

constexpr std::string_view kRowHead =
    "<th>State</th><th>Last delivery</th><th>Last send</th><th>Last delivery time</th><th>Late</th>"
    "<th>Failed sends</th><th>Recent delivery times</th>";

// A <dt>/<dd> pair whose value is outside text.
void fact(std::string& out, std::string_view name, std::string_view text) {
  // The name goes in unescaped, so callers must pass a literal that is valid HTML.
  out += fmt::format("<dt>{}</dt><dd>", name);
  AppendHtmlText(out, text);
  out += "</dd>";
}

// The heading in appendProbe() inserts this text unescaped, so it has to stay free of outside text
// such as the probe's error.
std::string outcomeText(const ProbeRecord& r) {
  switch (r.outcome) {
    case Outcome::Delivered: return "delivered in time";
    case Outcome::Late: return "late (not found within the time-out)";
    case Outcome::FailedSend: return r.failureCounted ? "failed send" : "failed send (not counted: max_retries)";
    case Outcome::Running: return "running";
  }
  return "";
}

// Returns plain text with outside parts in it (folder, path, finder); fact() escapes the whole
// when it is written. Escaping here as well would show entities to the reader.
std::string foundText(const metrics::history::FoundRecord& f) {
  std::string text = FormatUtcMs(f.atMs) + (f.imap ? ", IMAP folder " : ", file ") + f.where;
  if (!f.junkFolder.empty()) text += " (junk folder " + f.junkFolder + ")";
  text += f.removed ? ", removed" : ", not removed";
  text += ", by the " + f.by;
  return text;
}

void appendSteps(std::string& out, const ProbeRecord& r) {
  if (r.steps.empty()) return;
  out +=
      "<table class=\"steps\"><thead><tr><th>Step</th><th>Duration</th><th>Sent</th><th>Reply</th></tr></thead><tbody>";
  for (const auto& step : r.steps) {
    // The step's name and duration cells span the rows of its exchanges: three exchanges give a
    // rowspan of 3. A step without exchanges still needs one row, hence the minimum of 1.
    const size_t rows = std::max<size_t>(1, step.exchanges.size());
    out += fmt::format("<tr><td rowspan=\"{0}\">{1}</td><td rowspan=\"{0}\">{2}</td>", rows, HtmlText(step.name),
                       step.seconds ? FormatSeconds(*step.seconds) : std::string("failed"));
    // Fills the two exchange columns and closes the row here, since the loop below, which
    // otherwise closes it, does not run.
    if (step.exchanges.empty()) out += "<td></td><td></td></tr>";
    for (size_t i = 0; i < step.exchanges.size(); ++i) {
      const auto& e = step.exchanges[i];
      // The first exchange continues the row that holds the step's name; later ones open their
      // own. Each iteration closes its row.
      if (i > 0) out += "<tr>";
      out += "<td><pre>";
      AppendHtmlText(out, e.command);
      out += "</pre></td><td><pre>";
      // Code 0 marks an exchange that got no reply. Other codes are padded to three digits in
      // front of the reply text.
      if (e.code != 0) {
        out += fmt::format("{:03d} ", e.code);
        AppendHtmlText(out, e.reply);
      } else {
        out += "(no reply)";
      }
      out += "</pre></td></tr>";
    }
  }
  out += "</tbody></table>";
}

// Writes one probe as a section whose id, such as "probe-7", can serve as a link target. Facts
// that are not known are left out instead of shown empty, so a probe still under way gives a
// shorter list. The list must be closed before appendSteps() adds its table.
void appendProbe(std::string& out, const ProbeRecord& r) {
  const char* outcome = metrics::history::OutcomeName(r.outcome);
  out += fmt::format("<section class=\"probe\" id=\"probe-{}\"><h2 class=\"state-{}\">{}: {}</h2><dl>", r.id, outcome,
                     FormatUtcMs(r.startMs), outcomeText(r));
  fact(out, "Token", r.token);
  if (r.sendSeconds) fact(out, "Send", FormatSeconds(*r.sendSeconds));
  if (r.deliverySeconds) fact(out, "Delivery", FormatSeconds(*r.deliverySeconds));
  if (!r.error.empty()) fact(out, "Error", r.error);
  if (r.tls) {
    std::string tls = r.tls->version + ", " + r.tls->cipher;
    // The expiry is held in Unix seconds while FormatUtcMs takes milliseconds, hence the factor of
    // 1000.
    if (r.tls->certNotAfter) tls += ", certificate expires " + FormatUtcMs(*r.tls->certNotAfter * 1000);
    fact(out, "TLS", tls);
  }
  if (r.found) fact(out, "Found", foundText(*r.found));
  if (r.hops) fact(out, "Hops", std::to_string(*r.hops));
  if (!r.auth.empty()) {
    std::string auth;
    // The separator is chosen by whether anything has been written yet, so two results read
    // "spf=pass, dkim=fail" with no comma at either end.
    for (const auto& a : r.auth) auth += (auth.empty() ? "" : ", ") + a.method + "=" + a.result;
    fact(out, "Authentication", auth);
  }
  // A late probe always gets this line: where it turned up after all, that the poller gave up, or
  // that it is still being looked for. A later find takes precedence over givenUp.
  if (r.outcome == Outcome::Late) {
    if (r.foundLater)
      fact(out, "Found later", foundText(*r.foundLater));
    else
      fact(out, "Found later", r.givenUp ? "no: the poller gave up" : "not yet");
  }
  out += "</dl>";
  appendSteps(out, r);
  out += "</section>\n";
}

}  // namespace

// The last completed outcome wins over a running probe, so the state does not flicker to "running"
// at each new probe. The value is also part of the CSS class names in kStatusStyle and the "state"
// field in the JSON, so a changed word must be changed there too.
const char* StateName(const ServerSummary& server) {
  if (server.last) return metrics::history::OutcomeName(*server.last);
  return server.running ? "running" : "waiting";
}

std::string OverviewHtml(const std::vector<ServerSummary>& servers, const StatusPageContext& ctx) {
  std::string out = head("pellor: probes", ctx);
  out += fmt::format("<h1>Probes</h1>\n<p>{} servers, probed every {}; the last {} probes of each are kept.</p>\n",
                     servers.size(), utils::FormatDuration(ctx.interval), ctx.length);
  out += "<table class=\"servers\"><thead><tr><th>Server</th>";
  out += kRowHead;
  out += "</tr></thead>\n<tbody>\n";
  for (const ServerSummary& s : servers) {
    out += "<tr><td><a href=\"";
    // Escaped twice for two readers: ServerPath() makes the name fit a URL path, then
    // AppendHtmlText makes that URL fit the quoted attribute.
    AppendHtmlText(out, ServerPath(s.name));
    out += "\">";
    AppendHtmlText(out, s.name);
    out += "</a></td>";
    appendRowCells(out, s, ctx);
    out += "</tr>\n";
  }
  out += "</tbody></table>\n";
  out += kTail;
  return out;
}

std::string ServerHtml(const metrics::history::ServerProbes& server, const StatusPageContext& ctx) {
  // The name is passed raw because head() escapes the title; the heading below is a separate
  // insertion and needs its own escaping.
  std::string out = head("pellor: " + server.summary.name, ctx);
  out += "<h1>";
  AppendHtmlText(out, server.summary.name);
  out += "</h1>\n<p><a href=\"/probes\">All servers</a></p>\n<table class=\"servers\"><thead><tr>";
  out += kRowHead;
  out += "</tr></thead>\n<tbody><tr>";
  appendRowCells(out, server.summary, ctx);
  out += "</tr></tbody></table>\n";
  if (server.probes.empty()) out += "<p>No probe yet.</p>\n";
  for (const ProbeRecord& r : server.probes) appendProbe(out, r);
  out += kTail;
  return out;
}

}  // namespace server::pages
