// Choosing the format from Accept and the compression from Accept-Encoding.

#include <gtest/gtest.h>

#include "prom/negotiation.h"

namespace {

using prom::Encoding;
using prom::Format;

constexpr const char* kProto = "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily";
// Ends at "escaping=" so that each case can append the escaping it expects.
const std::string kText = "text/plain; version=0.0.4; charset=utf-8; escaping=";
const std::string kDelimited =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited; escaping=";

TEST(Negotiation, FormatFromAccept) {
  // A std::string, because two plain character literals cannot be joined with +.
  const std::string proto = kProto;
  struct Case {
    std::string accept;
    Format format;
    std::string contentType;
  };
  // An entry without a quality counts as 1, so protobuf without one beats text at 0.9, while text
  // at 0.5 beats protobuf at 0.4. A protobuf entry needs the right proto and a known encoding to
  // match; otherwise plain text with underscores is the fallback. An unsupported type can still
  // set the escaping: json's "dots" stands unless a later entry examined brings a known value of
  // its own.
  const Case cases[] = {
      {"", Format::Text, kText + "underscores"},
      {"*/*", Format::Text, kText + "underscores"},
      {"text/html", Format::Text, kText + "underscores"},
      {proto + ";encoding=delimited", Format::ProtoDelimited, kDelimited + "underscores"},
      {proto + "; encoding=text", Format::ProtoText,
       "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text; escaping=underscores"},
      {proto + ";encoding=compact-text", Format::ProtoCompactText,
       "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=compact-text; "
       "escaping=underscores"},
      {proto + ";encoding=json", Format::Text, kText + "underscores"},
      {"application/vnd.google.protobuf;proto=other.Message;encoding=delimited", Format::Text, kText + "underscores"},
      {"text/plain;version=0.0.5, " + proto + ";encoding=delimited", Format::ProtoDelimited,
       kDelimited + "underscores"},
      // What Prometheus itself sends: qualities decide, not positions.
      {proto + ";encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3,*/*;q=0.2", Format::ProtoDelimited,
       kDelimited + "underscores"},
      {"text/plain;version=0.0.4;q=0.9, " + proto + ";encoding=delimited", Format::ProtoDelimited,
       kDelimited + "underscores"},
      {"text/plain;q=0.5, " + proto + ";encoding=delimited;q=0.4", Format::Text, kText + "underscores"},
      // Escaping: the last known value among the entries examined.
      {"text/plain;escaping=allow-utf-8", Format::Text, kText + "allow-utf-8"},
      {"text/plain;escaping=bogus", Format::Text, kText + "underscores"},
      {proto + ";encoding=delimited;escaping=values", Format::ProtoDelimited, kDelimited + "values"},
      {"application/json;escaping=dots, text/plain;escaping=allow-utf-8", Format::Text, kText + "allow-utf-8"},
      {"application/json;escaping=dots, text/plain", Format::Text, kText + "dots"},
      // The more specific entry is examined first and decides, so the
      // wildcard's parameter is never seen.
      {"*/*;escaping=dots, text/plain", Format::Text, kText + "underscores"},
      {"text/plain, application/json;escaping=dots", Format::Text, kText + "underscores"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    const auto got = prom::NegotiateFormat(c.accept);
    EXPECT_EQ(got.format, c.format);
    // The header is compared too, since it has to tell the scraper both the format and the
    // escaping that were chosen.
    EXPECT_EQ(got.contentType, c.contentType);
  }
}

TEST(Negotiation, EncodingFromAcceptEncoding) {
  struct Case {
    const char* header;
    Encoding encoding;
  };
  // Identity is the answer when nothing acceptable is left, even if the header rules it out with
  // q=0. A wildcard covers the encodings not named: in "gzip;q=0.5, *;q=0.9" identity gets 0.9 and
  // beats gzip. With "*" alone all are equal and identity wins. On a tie between gzip and zstd
  // gzip is taken in whichever order the header lists them. Names and the q parameter ignore case
  // and surrounding spaces, and a quality that cannot be parsed does not select its encoding.
  const Case cases[] = {
      {"", Encoding::Identity},
      {"gzip", Encoding::Gzip},
      {"zstd", Encoding::Zstd},
      {"gzip, zstd", Encoding::Gzip},
      {"zstd, gzip", Encoding::Gzip},  // equal quality: the earlier offer
      {"gzip, deflate, br, zstd", Encoding::Gzip},
      {"*", Encoding::Identity},
      {"*;q=0.5, zstd", Encoding::Zstd},
      {"gzip;q=0", Encoding::Identity},
      {"*;q=0", Encoding::Identity},
      {"identity;q=0, gzip;q=0", Encoding::Identity},
      {"zstd;q=0.5, gzip;q=0.4", Encoding::Zstd},
      {"identity;q=0.1, gzip;q=0.2", Encoding::Gzip},
      {"gzip;q=0.5, *;q=0.9", Encoding::Identity},
      {"deflate, br", Encoding::Identity},
      {" GZIP ; Q=1.0 ", Encoding::Gzip},
      {"gzip;q=bogus", Encoding::Identity},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(prom::NegotiateEncoding(c.header), c.encoding);
  }
}

}  // namespace
