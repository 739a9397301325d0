/*
 * Renders the status data as JSON through a small streaming writer that appends to one string.
 * Json places the commas and colons, and the functions below it decide the fields and their order.
 * Both documents start with pageFields() and share summaryFields() for a server, and the
 * single-server one adds a probes array. The writer does not check nesting, so each open() needs
 * its matching close(), and each key() exactly one value after it. A finished document ends with a
 * newline.
 */
#include "server/pages/status_json.h"

#include <fmt/format.h>

#include <chrono>

#include "server/pages/json_text.h"

namespace server::pages {

namespace {

using metrics::history::ProbeRecord;
using metrics::history::ServerSummary;

// Writes one JSON object or array; keys and outside text escaped.
class Json {
 public:
  std::string out;

  Json& key(std::string_view k) {
    comma();
    AppendJsonString(out, k);
    out.push_back(':');
    fresh_ = true;  // the value follows without a comma
    return *this;
  }
  Json& str(std::string_view v) {
    comma();
    AppendJsonString(out, v);
    return *this;
  }
  Json& raw(std::string_view v) {
    comma();
    out += v;
    return *this;
  }
  Json& num(double v) { return raw(fmt::format("{}", v)); }
  Json& num(int64_t v) { return raw(fmt::format("{}", v)); }
  Json& num(uint64_t v) { return raw(fmt::format("{}", v)); }
  // Without this overload a plain int would be ambiguous, as it converts equally well to double,
  // int64_t and uint64_t.
  Json& num(int v) { return num(static_cast<int64_t>(v)); }
  Json& boolean(bool v) { return raw(v ? "true" : "false"); }
  Json& null() { return raw("null"); }
  // Keeps the key present with null for an unknown value, so readers find the same fields whether
  // or not a fact is known.
  template <typename T>
  Json& maybe(const std::optional<T>& v) {
    return v ? num(*v) : null();
  }
  Json& open(char bracket) {
    comma();
    out.push_back(bracket);
    fresh_ = true;
    return *this;
  }
  // No comma goes before a closing bracket, even after an empty array. Clearing fresh_ makes the
  // next sibling start with one: after "[]" a further key yields "[],\"hops\":".
  Json& close(char bracket) {
    out.push_back(bracket);
    fresh_ = false;
    return *this;
  }

 private:
  // Called before each key, value and opening bracket. fresh_ is true at the start, after an
  // opening bracket and after a key, the places where a comma would be wrong. In {"a":1,"b":2}
  // only "b" finds it false.
  void comma() {
    if (!fresh_) out.push_back(',');
    fresh_ = false;
  }
  bool fresh_ = true;
};

void summaryFields(Json& j, const ServerSummary& s, const StatusPageContext& ctx) {
  j.key("name").str(s.name);
  j.key("state").str(StateName(s));
  j.key("running").boolean(s.running);
  j.key("last_delivery_unix_ms").maybe(s.lastDeliveryMs);
  j.key("last_delivery_age_seconds");
  // Clamped to 0 in case the delivery is stamped after nowMs. Dividing as a double keeps the
  // fraction: 1500 ms gives 1.5, where the HTML shows whole seconds.
  if (s.lastDeliveryMs)
    j.num(static_cast<double>(std::max<int64_t>(0, ctx.nowMs - *s.lastDeliveryMs)) / 1000);
  else
    j.null();
  j.key("last_send_seconds").maybe(s.lastSendSeconds);
  j.key("last_delivery_seconds").maybe(s.lastDeliverySeconds);
  j.key("late_total").num(s.lateTotal);
  j.key("failed_sends_total").num(s.failedSendsTotal);
  j.key("recent").open('[');
  for (const auto& p : s.recent) {
    j.open('{').key("outcome").str(metrics::history::OutcomeName(p.outcome));
    j.key("delivery_seconds").maybe(p.deliverySeconds).close('}');
  }
  j.close(']');
}

void pageFields(Json& j, const StatusPageContext& ctx) {
  j.key("now_unix_ms").num(ctx.nowMs);
  j.key("interval_seconds").num(std::chrono::duration<double>(ctx.interval).count());
  // The cast picks the uint64_t overload even on platforms where size_t is a distinct type and the
  // call would be ambiguous.
  j.key("probe_history").num(static_cast<uint64_t>(ctx.length));
}

// Writes the key in either case, with null when there is no record. Within the record the
// location's key depends on its kind: "imap_folder" for IMAP, "path" for a file.
void found(Json& j, std::string_view key, const std::optional<metrics::history::FoundRecord>& f) {
  j.key(key);
  if (!f) {
    j.null();
    return;
  }
  j.open('{').key("at_unix_ms").num(f->atMs);
  j.key(f->imap ? "imap_folder" : "path").str(f->where);
  j.key("junk_folder");
  if (f->junkFolder.empty())
    j.null();
  else
    j.str(f->junkFolder);
  j.key("removed").boolean(f->removed);
  j.key("by").str(f->by).close('}');
}

void probe(Json& j, const ProbeRecord& r) {
  j.open('{').key("id").num(r.id);
  j.key("start_unix_ms").num(r.startMs);
  j.key("token").str(r.token);
  j.key("outcome").str(metrics::history::OutcomeName(r.outcome));
  j.key("failure_counted").boolean(r.failureCounted);
  j.key("error");
  if (r.error.empty())
    j.null();
  else
    j.str(r.error);
  j.key("send_seconds").maybe(r.sendSeconds);
  j.key("delivery_seconds").maybe(r.deliverySeconds);
  j.key("steps").open('[');
  for (const auto& step : r.steps) {
    j.open('{').key("step").str(step.name);
    j.key("seconds").maybe(step.seconds);
    j.key("exchanges").open('[');
    for (const auto& e : step.exchanges) {
      j.open('{').key("command").str(e.command);
      j.key("code");
      // Code 0 means no reply came, so code and reply are both null; an empty string would instead
      // say that an empty reply was received.
      if (e.code != 0) {
        j.num(static_cast<int64_t>(e.code)).key("reply").str(e.reply);
      } else {
        j.null().key("reply").null();
      }
      j.close('}');
    }
    j.close(']').close('}');
  }
  j.close(']');
  j.key("tls");
  if (r.tls) {
    j.open('{').key("version").str(r.tls->version).key("cipher").str(r.tls->cipher);
    j.key("cert_not_after_unix").maybe(r.tls->certNotAfter).close('}');
  } else {
    j.null();
  }
  found(j, "found", r.found);
  j.key("hops").maybe(r.hops);
  j.key("auth").open('[');
  for (const auto& a : r.auth) j.open('{').key("method").str(a.method).key("result").str(a.result).close('}');
  j.close(']');
  found(j, "found_later", r.foundLater);
  j.key("given_up").boolean(r.givenUp);
  j.close('}');
}

}  // namespace

std::string OverviewJson(const std::vector<ServerSummary>& servers, const StatusPageContext& ctx) {
  Json j;
  j.open('{');
  pageFields(j, ctx);
  j.key("servers").open('[');
  for (const ServerSummary& s : servers) {
    j.open('{');
    summaryFields(j, s, ctx);
    j.close('}');
  }
  j.close(']').close('}');
  j.out.push_back('\n');
  // A member of a local is not moved implicitly on return, so std::move spares a copy of the whole
  // document.
  return std::move(j.out);
}

std::string ServerJson(const metrics::history::ServerProbes& server, const StatusPageContext& ctx) {
  Json j;
  j.open('{');
  pageFields(j, ctx);
  j.key("server").open('{');
  summaryFields(j, server.summary, ctx);
  j.close('}');
  j.key("probes").open('[');
  for (const ProbeRecord& r : server.probes) probe(j, r);
  j.close(']').close('}');
  j.out.push_back('\n');
  return std::move(j.out);
}

}  // namespace server::pages
