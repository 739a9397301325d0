#include "server/http/exchange.h"

#include <fmt/format.h>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <ctime>

#include "server/http/request_target.h"

namespace server::http {

namespace beast = boost::beast;
namespace bhttp = beast::http;

namespace {

// "Mon, 02 Jan 2006 15:04:05 GMT", independent of the locale.
std::string httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

BeastResponse Refusal(bhttp::status status, std::string_view detail) {
  BeastResponse res{status, 11};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set(bhttp::field::date, httpDate());
  std::string& body = res.body().owned;
  body = fmt::format("{} {}", static_cast<unsigned>(status), bhttp::obsolete_reason(status));
  if (!detail.empty()) body += fmt::format(": {}", detail);
  res.keep_alive(false);
  res.prepare_payload();
  return res;
}

std::optional<BeastResponse> RefusalFor(const beast::error_code& ec) {
  if (ec == bhttp::error::header_limit) return Refusal(bhttp::status::request_header_fields_too_large);
  if (ec == bhttp::error::body_limit) return Refusal(bhttp::status::payload_too_large);
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_target).category()) return std::nullopt;
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return std::nullopt;
  return Refusal(bhttp::status::bad_request);
}

std::string ToHttpRequest(const BeastRequest& in, HttpRequest& out) {
  out.method = std::string(in.method_string());
  out.target = std::string(in.target());
  int hosts = 0;
  for (const auto& field : in) {
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    if (beast::iequals(field.name_string(), "Host")) ++hosts;
  }
  if (hosts > 1) return "too many Host headers";
  if (hosts == 0 && in.version() >= 11) return "missing required Host header";
  if (!SplitTarget(out.target, out.path, out.query)) return "invalid request target";
  return {};
}

BeastResponse ToBeastResponse(HttpResponse&& in, unsigned version) {
  BeastResponse res{static_cast<bhttp::status>(in.status), version};
  for (auto& [name, value] : in.headers) res.insert(name, value);
  if (res.find(bhttp::field::date) == res.end()) res.set(bhttp::field::date, httpDate());
  const bool bodyless = (in.status >= 100 && in.status < 200) || in.status == 204 || in.status == 304;
  if (bodyless) {
    res.erase(bhttp::field::content_length);
  } else {
    res.body().owned = std::move(in.body);
    res.body().shared = std::move(in.sharedBody);
    res.content_length(AnswerBody::size(res.body()));
  }
  return res;
}

}  // namespace server::http
