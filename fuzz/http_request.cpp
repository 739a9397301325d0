// An HTTP connection's bytes, from the first byte read to the last byte
// written, through what a connection uses: Beast's parser with the server's
// limits, the request the handler sees, the routes SetUp makes (path
// cleaning, redirects, the landing page, health, favicon, the metrics path
// with its negotiation and compression) and the answer as it is written.
// Only the socket is left out: reads come from the input, cut where the
// input says, and writes go to memory. The input starts with two bytes that
// seed the cutting and one that bounds the size of a piece. The same
// connection read in one piece or in many must get the same answers (but
// see Connection), and every answer must be valid HTTP.

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "cli/parser.h"
#include "config/flags.h"
#include "exporter/flags.h"
#include "exporter/registry.h"
#include "fuzz_support.h"
#include "prom/metric_sink.h"
#include "server/http/exchange.h"
#include "server/http/http_server.h"
#include "server/http/request_parser.h"
#include "server/ratelimit_options.h"
#include "server/server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using server::http::BeastRequest;
using server::http::BeastResponse;

// A few series of each kind, so the metrics path has something to encode.
struct SampleMetrics : exporter::Metric {
  void Collect(prom::MetricSink& sink) override {
    const auto up = sink.Family("pellor_fuzz_up", "Whether the server answered.", prom::MetricType::Gauge, "server");
    sink.Value(up, "local", 1);
    sink.Value(up, "caf\xc3\xa9 \"quoted\"\n", 0);
    static constexpr double kBounds[] = {0.5, 1, 2.5};
    static constexpr uint64_t kCounts[] = {1, 3, 4};
    const auto latency =
        sink.Family("pellor_fuzz_seconds", "Delivery time.", prom::MetricType::Histogram, "server", kBounds);
    sink.Histogram(latency, "local", 5, 7.25, kCounts);
  }
};

// The Server as main builds it, set up once per process: every option
// registered, the configuration read, the routes made. Nothing listens.
struct Exporter {
  cli::Parser parser{"pellor"};
  exporter::Registry registry;
  SampleMetrics sample;
  asio::io_context io;
  std::unique_ptr<server::Server> srv;

  Exporter() {
    // Only errors are logged, and to nowhere: the run is about the answers.
    const std::string config = fuzz::ScratchFile("log:\n  level: error\n  log_path: /dev/null\n");
    server::Environment env;
    env.configFlags = config::RegisterFlags(parser);
    env.exporterFlags = exporter::RegisterFlags(parser);
    exporter::Register(registry, &sample);
    env.rateLimitFlags = server::RegisterRateLimitFlags(parser);
    env.parser = &parser;
    env.args = {"--config", config};
    env.registry = &registry;
    env.io = &io;
    srv = server::NewServer("pellor", "1.0.0", env);
    if (srv->SetUp()) fuzz::Fail(__FILE__, __LINE__, "setting up the server");
  }
};

// Beast's synchronous read on the input: each read_some hands out the next
// piece, then the end of the stream, as a socket whose peer closed would.
class PieceStream {
 public:
  explicit PieceStream(std::vector<std::string_view> pieces) : pieces_(std::move(pieces)) {}

  template <typename Buffers>
  size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    while (next_ < pieces_.size() && pieces_[next_].empty()) ++next_;
    if (next_ == pieces_.size()) {
      ec = asio::error::eof;
      return 0;
    }
    std::string_view& piece = pieces_[next_];
    const size_t n = asio::buffer_copy(buffers, asio::buffer(piece.data(), piece.size()));
    piece.remove_prefix(n);
    return n;
  }
  template <typename Buffers>
  size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    const size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  std::vector<std::string_view> pieces_;
  size_t next_ = 0;
};

// Collects what Beast writes.
struct WrittenBytes {
  std::string bytes;
  template <typename Buffers>
  size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    const size_t before = bytes.size();
    bytes += beast::buffers_to_string(buffers);
    return bytes.size() - before;
  }
  template <typename Buffers>
  size_t write_some(const Buffers& buffers) {
    beast::error_code ec;
    return write_some(buffers, ec);
  }
};

// What the client saw of one answer.
struct Answer {
  unsigned status;
  std::string body;
  bool operator==(const Answer&) const = default;
};

// What the client saw of one connection.
struct Connection {
  std::vector<Answer> answers;
  // The connection ended in a header that never came whole. Beast checks the
  // lines of a header as they come only in the first piece it is given and
  // then waits for the header's end, so a broken line in such a header is
  // refused with 400 or not depending on how the bytes were cut; either way
  // the request was never complete and nothing else differs.
  bool endedInHeader = false;
};

// Whether `a` and `b` are the same answers, or differ only in that one of
// them got the 400 for an unfinished header (see Connection).
bool sameAnswers(const Connection& a, const Connection& b) {
  if (a.answers == b.answers) return true;
  if (!a.endedInHeader || !b.endedInHeader) return false;
  const Connection& longer = a.answers.size() > b.answers.size() ? a : b;
  const Connection& shorter = &longer == &a ? b : a;
  if (longer.answers.size() != shorter.answers.size() + 1 || longer.answers.back().status != 400) return false;
  return std::equal(shorter.answers.begin(), shorter.answers.end(), longer.answers.begin());
}

// The answer as written must read back as an HTTP response.
Answer write(BeastResponse& res, bool headOnly) {
  WrittenBytes out;
  bhttp::response_serializer<BeastResponse::body_type> serializer(res);
  beast::error_code ec;
  if (headOnly)
    bhttp::write_header(out, serializer, ec);
  else
    bhttp::write(out, serializer, ec);
  FUZZ_CHECK(!ec);

  bhttp::response_parser<bhttp::string_body> reader;
  reader.header_limit(std::numeric_limits<uint32_t>::max());
  reader.body_limit(std::numeric_limits<uint64_t>::max());
  reader.skip(headOnly);
  reader.eager(true);
  const size_t used = reader.put(asio::buffer(out.bytes), ec);
  if (!ec && !reader.is_done()) reader.put_eof(ec);
  FUZZ_CHECK(!ec && reader.is_done() && used == out.bytes.size());
  FUZZ_CHECK(reader.get().result_int() == res.result_int());
  return {res.result_int(), headOnly ? std::string() : std::string(res.body().View())};
}

// One connection: requests read and answered until the client or the
// answer ends it, as the session's loop does.
Connection serve(Exporter& exporter, PieceStream stream) {
  constexpr int kMaxRequests = 64;
  const server::http::HttpServerLimits limits;
  Connection connection;
  beast::flat_buffer buffer;
  for (int i = 0; i < kMaxRequests; ++i) {
    server::http::BoundedRequestParser parser;
    parser.header_limit(limits.headerLimit);
    parser.body_limit(limits.bodyLimit);
    beast::error_code ec;
    bhttp::read_header(stream, buffer, parser, ec);
    // (The session writes "100 Continue" here when asked; nothing to read.)
    const bool bodyUnread = !ec && parser.LeavesBodyUnread();
    if (!ec && !bodyUnread && !parser.is_done()) bhttp::read(stream, buffer, parser, ec);
    if (ec) {
      auto res = server::http::RefusalFor(ec);
      if (res) connection.answers.push_back(write(*res, false));
      connection.endedInHeader = !parser.is_header_done();
      break;
    }
    BeastRequest beastRequest = parser.release();
    server::http::HttpRequest request;
    if (std::string why = server::http::ToHttpRequest(beastRequest, request); !why.empty()) {
      BeastResponse res = server::http::Refusal(bhttp::status::bad_request, why);
      connection.answers.push_back(write(res, false));
      break;
    }
    // The metrics answer is deferred; alone, the exposition finishes it here.
    server::http::HttpResponse answer;
    exporter.srv->Route(request).Finish([&answer](server::http::HttpResponse done) { answer = std::move(done); });
    const bool closeAsked = beast::iequals(answer.Header("Connection"), "close");
    BeastResponse res = server::http::ToBeastResponse(std::move(answer), beastRequest.version());
    const bool keepAlive = beastRequest.keep_alive() && !closeAsked && !bodyUnread;
    res.keep_alive(keepAlive);
    connection.answers.push_back(write(res, beastRequest.method() == bhttp::verb::head));
    if (!keepAlive) break;
  }
  return connection;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Exporter* exporter = new Exporter();  // lives as long as the process, as main's does
  fuzz::Input input(data, size);
  const uint32_t seed = input.U16();
  const size_t maxPiece = 1 + input.Byte() % 64;
  const std::string_view bytes = input.Rest();

  const Connection whole = serve(*exporter, PieceStream({bytes}));
  const Connection split = serve(*exporter, PieceStream(fuzz::Pieces(bytes, seed, maxPiece)));
  if (!sameAnswers(whole, split)) {
    for (const auto& [name, connection] : {std::pair{"whole", &whole}, std::pair{"split", &split}})
      for (const Answer& a : connection->answers)
        std::fprintf(stderr, "%s: %u %.200s\n", name, a.status, a.body.c_str());
  }
  FUZZ_CHECK(sameAnswers(whole, split));
  return 0;
}
