#pragma once
// Beast's request parser with one more bound: a single header field.
// Internal to server/http (it includes Beast).
//
// Beast stores each field with 16-bit offsets, so a field name or value of
// 64 KiB or more makes its field container throw std::length_error from deep
// inside an asynchronous read: the exception escapes the completion handler
// rather than the session's coroutine and takes the whole process down. The
// header as a whole may be far larger (HttpServerLimits::headerLimit), so
// the per-field bound has to be checked here, before Beast stores the field,
// and reported as the header limit it is: 431 for the client.

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>

namespace server::http {

class BoundedRequestParser : public boost::beast::http::request_parser<boost::beast::http::string_body> {
 public:
  // No route reads a request body. One framed by Content-Length is read and
  // dropped, so the connection can carry the next request; a chunked one is
  // left unread: the answer goes out and the connection closes, as a server
  // does with a body it does not consume. That also keeps such input away
  // from Beast 1.81's chunk parser, whose final-chunk path asserts when the
  // trailer arrives in certain pieces.
  bool LeavesBodyUnread() const { return is_header_done() && chunked(); }

  // The largest name or value Beast can store: its offsets hold the length
  // plus two bytes of separator.
  static constexpr std::size_t kMaxFieldPart = 0xFFFF - 2;

 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameString,
                     boost::beast::string_view value, boost::beast::error_code& ec) override {
    if (nameString.size() > kMaxFieldPart || value.size() > kMaxFieldPart) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    get().insert(name, nameString, value);
  }
};

}  // namespace server::http
