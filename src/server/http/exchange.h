#pragma once
// One request's way through a connection, without the socket: the request
// the handler sees and the answers written back. The session wraps these in
// reads and writes; the http_request fuzz target drives them straight from
// bytes, so both meet the same conversions. Internal to server/http (it
// includes Beast). Pure functions.

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/message.h"

namespace server::http {

using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;
using BeastResponse = boost::beast::http::response<boost::beast::http::string_body>;

// The answer for a request that cannot be read; the connection closes after it.
BeastResponse Refusal(boost::beast::http::status status, std::string_view detail = {});

// The status a read failure deserves; nullopt: just close.
std::optional<BeastResponse> RefusalFor(const boost::beast::error_code& ec);

// What the handler sees. Empty: fine; otherwise the reason for a 400.
std::string ToHttpRequest(const BeastRequest& in, HttpRequest& out);

// The handler's answer as Beast writes it, with a Date and the length set.
BeastResponse ToBeastResponse(HttpResponse&& in, unsigned version);

}  // namespace server::http
