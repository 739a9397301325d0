// The protobuf forms: byte-exact against what the reference client sends
// for the same series, and decodable by protoc with the schema beside this
// file to the same families as the text form.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "metrics/metric_set.h"
#include "prom/buckets.h"
#include "prom/labeled_gauge_vec.h"
#include "prom/protobuf_encoder.h"
#include "prom/registry.h"
#include "prom/text_encoder.h"
#include "support/process.h"

namespace {

// Captured from the reference client (one server "a", the initial
// observation of 0, then 5 and 0.6 delivered; success set to 1).
constexpr const char* kReferenceDelimitedHex =
    "e8010a1e6d61696c5f64656c697665725f6475726174696f6e735f7365636f6e64731224486973746f6772616d206f66"
    "206d61696c2064656c6976657279206475726174696f6e731804229d010a0b0a067365727665721201613a8d01080311"
    "66666666666616401a0b0801119a9999999999b93f1a0b080211333333333333e33f1a0b0802119a9999999999f13f1a"
    "0b0802119a9999999999f93f1a0b080211cdcccccccccc00401a0b080211cdcccccccccc04401a0b080211cdcccccccc"
    "cc08401a0b080211cdcccccccccc0c401a0b08021166666666666610401a0b0802116666666666661240530a146d6169"
    "6c5f64656c697665725f73756363657373121f5375636365737366756c206d61696c2064656c69766572792073746174"
    "7573180122180a0b0a06736572766572120161120909000000000000f03f";

// The same two families as the hex, one per line. Bucket counts are cumulative and bounds
// inclusive: 0 counts from 0.1 on, 0.6 from 0.6 on, and 5 lies above the last bound of 4.6, so it
// shows only in sample_count 3.
constexpr const char* kReferenceCompact =
    R"EXPO(name:"mail_deliver_durations_seconds" help:"Histogram of mail delivery durations" type:HISTOGRAM metric:<label:<name:"server" value:"a" > histogram:<sample_count:3 sample_sum:5.6 bucket:<cumulative_count:1 upper_bound:0.1 > bucket:<cumulative_count:2 upper_bound:0.6 > bucket:<cumulative_count:2 upper_bound:1.1 > bucket:<cumulative_count:2 upper_bound:1.6 > bucket:<cumulative_count:2 upper_bound:2.1 > bucket:<cumulative_count:2 upper_bound:2.6 > bucket:<cumulative_count:2 upper_bound:3.1 > bucket:<cumulative_count:2 upper_bound:3.6 > bucket:<cumulative_count:2 upper_bound:4.1 > bucket:<cumulative_count:2 upper_bound:4.6 > > > )EXPO"
    "\n"
    R"EXPO(name:"mail_deliver_success" help:"Successful mail delivery status" type:GAUGE metric:<label:<name:"server" value:"a" > gauge:<value:1 > > )EXPO"
    "\n";

// The blank line before the closing delimiter is part of the expected text: it ends a family, and
// the Protoc test below cuts the multi-line form there.
constexpr const char* kReferenceGaugeText = R"EXPO(name: "mail_deliver_success"
help: "Successful mail delivery status"
type: GAUGE
metric: <
  label: <
    name: "server"
    value: "a"
  >
  gauge: <
    value: 1
  >
>

)EXPO";

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The bytes are read as unsigned: a plain char may be signed, and 0xe8 would then shift to a
  // negative index into digits.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The two families the fixtures hold, with the same series.
struct TwoFamilies {
  // Ten bounds in steps of 0.5, from 0.1 and 0.6 up to 4.6.
  prom::HistogramVec hist{"mail_deliver_durations_seconds", "Histogram of mail delivery durations", "server",
                          prom::LinearBuckets(0.1, 0.5, 10)};
  prom::GaugeVec gauge{"mail_deliver_success", "Successful mail delivery status", "server"};
  TwoFamilies() {
    // Three observations, 0 included, give a count of 3 and a sum of 0 + 5 + 0.6 = 5.6. Leaving
    // out the 0 would keep the sum but lower the count and every bucket by one.
    hist.Observe("a", 0);
    hist.Observe("a", 5);
    hist.Observe("a", 0.6);
    gauge.Set("a", 1);
  }
};

TEST(ProtobufExposition, MatchesReferenceClientByteForByte) {
  TwoFamilies f;
  prom::Registry registry;
  ASSERT_FALSE(registry.Register(f.hist));
  ASSERT_FALSE(registry.Register(f.gauge));
  const auto result = registry.Gather();
  std::string delimited, compact;
  prom::EncodeProtoDelimited(result, delimited);
  prom::EncodeProtoText(result, compact, false);
  EXPECT_EQ(hex(delimited), kReferenceDelimitedHex);
  EXPECT_EQ(compact, kReferenceCompact);

  prom::Registry gaugeOnly;
  ASSERT_FALSE(gaugeOnly.Register(f.gauge));
  std::string text;
  prom::EncodeProtoText(gaugeOnly.Gather(), text, true);
  EXPECT_EQ(text, kReferenceGaugeText);
}

// Splits a delimited stream into its messages.
std::vector<std::string> splitDelimited(const std::string& stream) {
  std::vector<std::string> messages;
  size_t i = 0;
  while (i < stream.size()) {
    // Each message follows its length as a varint: seven bits per byte, lowest first, with the
    // high bit set on all but the last byte. The reference stream begins e8 01, which gives 104 +
    // (1 << 7) = 232 bytes.
    uint64_t length = 0;
    for (int shift = 0;; shift += 7) {
      const auto byte = static_cast<unsigned char>(stream.at(i++));
      length |= uint64_t{byte & 0x7fu} << shift;
      if (byte < 0x80) break;
    }
    messages.push_back(stream.substr(i, length));
    i += length;
  }
  return messages;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Protoc : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so a machine without protoc reports a skip
    // and not a failure.
    if (std::system("protoc --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "protoc is not installed";
  }
  // Runs protoc --decode or --encode over `input`; the output, or a failure.
  std::string run(const char* mode, const std::string& input) {
    // Data passes through files, since std::system returns only an exit status. Each run uses the
    // same names, so the result is read back before the next run starts.
    dir_.Write("in", input);
    const std::string cmd = std::string("protoc ") + mode + "=io.prometheus.client.MetricFamily -I " +
                            PELLOR_SOURCE_DIR "/tests/prom metrics.proto < " + dir_.File("in") + " > " +
                            dir_.File("out") + " 2> " + dir_.File("err");
    if (std::system(cmd.c_str()) != 0) {
      // ADD_FAILURE records the failure without leaving the function; an ASSERT cannot be used
      // where a value is returned. The caller goes on with an empty string.
      ADD_FAILURE() << "protoc " << mode << " failed: " << readFile(dir_.File("err"));
      return {};
    }
    return readFile(dir_.File("out"));
  }
  testsupport::TempDir dir_;
};

TEST_F(Protoc, DecodesToTheSameFamiliesAsTheTextForm) {
  metrics::Metrics f;
  f.InitSeries("a");
  // A quote, a backslash, a newline and a two-byte UTF-8 character: the text forms must escape the
  // first three, while the binary carries the raw bytes.
  f.InitSeries("b\"\\\n\xc3\xa9");
  f.sendDurationHist.Observe("a", 60);
  f.lastDeliverTime.Set("a", 1765987234.5);
  f.sendFailures.Add("b\"\\\n\xc3\xa9", 3);
  // Several labels: one LabelPair each, in declared order.
  prom::LabeledGaugeVec tls("mail_tls_info", "TLS", {"server", "version", "cipher"});
  tls.Set({"b\"\\\n\xc3\xa9", "TLSv1.3", "TLS_AES_256_GCM_SHA384"}, 1);
  tls.Set({"a", "TLSv1.2", ""}, 1);
  prom::Registry registry;
  ASSERT_FALSE(registry.Register(f));
  ASSERT_FALSE(registry.Register(tls));
  const auto result = registry.Gather();
  std::string delimited, multiline, compact;
  prom::EncodeProtoDelimited(result, delimited);
  prom::EncodeProtoText(result, multiline, true);
  prom::EncodeProtoText(result, compact, false);

  const auto messages = splitDelimited(delimited);
  ASSERT_EQ(messages.size(), result.Families().size());
  std::istringstream compactLines(compact);
  size_t start = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    const auto& family = result.Families()[i];
    SCOPED_TRACE(family.name);
    // protoc reads our binary back into the family, named as in the text form...
    const std::string decoded = run("--decode", messages[i]);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(decoded.rfind("name: \"" + std::string(family.name) + "\"\n", 0), 0u) << decoded;
    // The round trip compares bytes, so field order and number encoding must be what protoc itself
    // writes, not just something it can read.
    EXPECT_EQ(run("--encode", decoded), messages[i]);
    // ...and encodes both our text forms to exactly our binary.
    const size_t end = multiline.find("\n\n", start) + 2;
    EXPECT_EQ(run("--encode", multiline.substr(start, end - start)), messages[i]);
    start = end;
    std::string line;
    std::getline(compactLines, line);
    EXPECT_EQ(run("--encode", line), messages[i]);
  }
}

}  // namespace
