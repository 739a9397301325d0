#pragma once
// One request's way through a connection, without the socket: the request
// the handler sees and the answers written back. The session wraps these in
// reads and writes; the http_request fuzz target drives them straight from
// bytes, so both meet the same conversions. Internal to server/http (it
// includes Beast). Pure functions.

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "server/http/message.h"

namespace server::http {

// An answer's body as Beast writes it: the answer's own, or one shared with
// other answers, written from where it is (never copied per connection).
struct AnswerBody {
  struct value_type {
    std::string owned;
    std::shared_ptr<const std::string> shared;
    std::string_view View() const { return shared ? std::string_view(*shared) : std::string_view(owned); }
  };

  static std::uint64_t size(const value_type& body) { return body.View().size(); }

  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;
    template <bool isRequest, class Fields>
    writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}
    void init(boost::beast::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
      ec = {};
      const std::string_view bytes = body_.View();
      return {{const_buffers_type(bytes.data(), bytes.size()), false}};
    }

   private:
    const value_type& body_;
  };
};

using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;
using BeastResponse = boost::beast::http::response<AnswerBody>;

// The answer for a request that cannot be read; the connection closes after it.
BeastResponse Refusal(boost::beast::http::status status, std::string_view detail = {});

// The status a read failure deserves; nullopt: just close.
std::optional<BeastResponse> RefusalFor(const boost::beast::error_code& ec);

// What the handler sees. Empty: fine; otherwise the reason for a 400.
std::string ToHttpRequest(const BeastRequest& in, HttpRequest& out);

// The handler's finished answer (not a deferred one) as Beast writes it,
// with a Date and the length set.
BeastResponse ToBeastResponse(HttpResponse&& in, unsigned version);

}  // namespace server::http
