// The exposition handler as a scraper sees it: status, headers, body.

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <optional>

#include "metrics/metric_set.h"
#include "prom/protobuf_encoder.h"
#include "prom/registry.h"
#include "prom/serve_metrics.h"
#include "prom/text_encoder.h"

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

std::optional<std::string> header(const prom::HttpAnswer& a, std::string_view name) {
  for (const auto& [k, v] : a.headers)
    if (k == name) return v;
  return std::nullopt;
}

std::string gunzip(const std::string& in) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

std::string unzstd(const std::string& in) {
  std::string out(1 << 20, '\0');
  const size_t n = ZSTD_decompress(out.data(), out.size(), in.data(), in.size());
  EXPECT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

struct ServeProbeFamilies : ::testing::Test {
  ServeProbeFamilies() {
    families.InitSeries("mx1.example.org");
    families.InitSeries("mx2.example.org");
    EXPECT_FALSE(registry.Register(families));
    prom::EncodeText(registry.Gather(), text);
  }
  metrics::Metrics families;
  prom::Registry registry;
  std::string text;
};

TEST_F(ServeProbeFamilies, CompressesAsNegotiatedAndDecompressesToTheText) {
  struct Case {
    const char* acceptEncoding;
    const char* contentEncoding;  // nullptr: no header, body uncompressed
  };
  const Case cases[] = {
      {"", nullptr},         {"*", nullptr},          {"gzip;q=0", nullptr}, {"identity", nullptr},
      {"gzip, zstd", "gzip"}, {"zstd", "zstd"},        {"br, zstd;q=0.8, gzip;q=0.5", "zstd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.acceptEncoding);
    const auto a = prom::ServeMetrics(registry, "", c.acceptEncoding);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(header(a, "Content-Type"), "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
    const auto encoding = header(a, "Content-Encoding");
    if (c.contentEncoding == nullptr) {
      EXPECT_FALSE(encoding);
      EXPECT_EQ(a.body, text);
    } else {
      EXPECT_EQ(encoding, c.contentEncoding);
      EXPECT_EQ(std::string(c.contentEncoding) == "gzip" ? gunzip(a.body) : unzstd(a.body), text);
    }
  }
}

TEST_F(ServeProbeFamilies, RepeatedScrapesGiveTheSameBody) {
  // Each thread reuses its gather buffers: a second scrape must not see the first.
  const auto first = prom::ServeMetrics(registry, "", "");
  const auto second = prom::ServeMetrics(registry, "", "");
  EXPECT_EQ(first.body, text);
  EXPECT_EQ(second.body, text);
}

TEST_F(ServeProbeFamilies, ProtobufWhenAsked) {
  const auto a = prom::ServeMetrics(
      registry, "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited", "");
  EXPECT_EQ(header(a, "Content-Type"),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited; "
            "escaping=underscores");
  std::string delimited;
  prom::EncodeProtoDelimited(registry.Gather(), delimited);
  EXPECT_EQ(a.body, delimited);
}

TEST(ServeMetrics, EmptyRegistryAnswersEmptyBody) {
  prom::Registry registry;
  const auto a = prom::ServeMetrics(registry, "", "gzip");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(gunzip(a.body), "");
}

TEST(ServeMetrics, GatherErrorsFailTheWholeScrape) {
  // Two vectors with one name: every series of the second is a duplicate.
  prom::GaugeVec first("m", "help", "server"), second("m", "help", "server");
  prom::GaugeVec fine("other", "help", "server");
  for (auto* g : {&first, &second, &fine}) {
    g->Set("a", 1);
    g->Set("b", 1);
  }
  prom::Registry registry;
  ASSERT_FALSE(registry.Register(first));
  ASSERT_FALSE(registry.Register(second));
  ASSERT_FALSE(registry.Register(fine));
  const auto a = prom::ServeMetrics(registry, "", "gzip");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.headers, (Headers{{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}}));
  EXPECT_EQ(a.body,
            "An error has occurred while serving metrics:\n\n"
            "2 error(s) occurred:\n"
            "* collected metric m{server=\"a\"} was collected before with the same name and label values\n"
            "* collected metric m{server=\"b\"} was collected before with the same name and label values\n");

  prom::Registry single;
  prom::GaugeVec badName("bad-name", "help", "server");
  badName.Set("a", 1);
  ASSERT_FALSE(single.Register(badName));
  EXPECT_EQ(prom::ServeMetrics(single, "", "").body,
            "An error has occurred while serving metrics:\n\n"
            "collected metric name \"bad-name\" is not a valid metric name\n");
}

}  // namespace
