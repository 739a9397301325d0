#include "prom/serve_metrics.h"

#include "prom/compression.h"
#include "prom/negotiation.h"
#include "prom/protobuf_encoder.h"
#include "prom/text_encoder.h"

namespace prom {

namespace {

void encode(Format format, const GatherResult& result, std::string& out) {
  switch (format) {
    case Format::Text: EncodeText(result, out); break;
    case Format::ProtoDelimited: EncodeProtoDelimited(result, out); break;
    case Format::ProtoText: EncodeProtoText(result, out, true); break;
    case Format::ProtoCompactText: EncodeProtoText(result, out, false); break;
  }
}

}  // namespace

HttpAnswer ServeMetrics(const Registry& registry, std::string_view accept, std::string_view acceptEncoding) {
  // Each serving thread keeps its gather buffers, and the size of its last
  // body, from one scrape to the next: steady scrapes then allocate only
  // the body they hand back.
  thread_local GatherResult result;
  thread_local size_t lastBodySize = 0;

  registry.Gather(result);
  HttpAnswer answer;
  if (!result.Errors().empty()) {
    answer.status = 500;
    answer.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
    answer.body = "An error has occurred while serving metrics:\n\n" + result.ErrorText() + "\n";
    return answer;
  }

  NegotiatedFormat format = NegotiateFormat(accept);
  answer.headers.emplace_back("Content-Type", std::move(format.contentType));
  answer.body.reserve(lastBodySize + lastBodySize / 8);
  encode(format.format, result, answer.body);
  lastBodySize = answer.body.size();

  switch (NegotiateEncoding(acceptEncoding)) {
    case Encoding::Identity: break;
    case Encoding::Gzip:
      answer.body = GzipCompress(answer.body);
      answer.headers.emplace_back("Content-Encoding", "gzip");
      break;
    case Encoding::Zstd:
      answer.body = ZstdCompress(answer.body);
      answer.headers.emplace_back("Content-Encoding", "zstd");
      break;
  }
  return answer;
}

}  // namespace prom
