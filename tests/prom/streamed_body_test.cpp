// Bodies encoded and compressed piece by piece: the pieces make the whole
// encoding, the streamed compression decompresses to it, and the check that
// lets a compressed body be served again tells one byte apart.

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "prom/compression.h"
#include "prom/gauge_vec.h"
#include "prom/histogram_vec.h"
#include "prom/protobuf_encoder.h"
#include "prom/registry.h"
#include "prom/text_encoder.h"

namespace {

// Checks that encoding in pieces gives the same bytes as encoding whole, and that compressed
// bodies can be trusted to stand for their text. The fixture fills a registry with 2000 servers,
// large enough that an encoder must hand over several pieces. Gathered results go through an
// encoder into a piece sink, which here is a collector that copies each piece, a streaming
// compressor, or a checker that compares pieces with a compressed body. Streamed output is undone
// by zlib or zstd directly, so the compressor is not judged by its own code.
struct Pieces : prom::PieceSink {
  std::vector<std::string> got;
  void Take(std::string_view piece) override { got.emplace_back(piece); }
  std::string Joined() const {
    std::string all;
    for (const auto& p : got) all += p;
    return all;
  }
};

// Undoes one body in a single call, so the result must fit the 4 MiB buffer; it is then trimmed to
// the bytes written. Failures are recorded as test failures and not thrown.
std::string decompress(prom::Encoding encoding, const std::string& in) {
  std::string out(4 << 20, '\0');
  if (encoding == prom::Encoding::Zstd) {
    const size_t n = ZSTD_decompress(out.data(), out.size(), in.data(), in.size());
    EXPECT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
    // On failure n is an error code and not a length, so it must not reach resize; an empty string
    // is returned instead.
    out.resize(ZSTD_isError(n) ? 0 : n);
    return out;
  }
  z_stream zs{};
  // 15 is the largest window, and adding 16 makes zlib expect a gzip header and trailer instead of
  // its own format.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // With Z_FINISH, Z_STREAM_END comes back only if the whole stream was read, its trailer agreed
  // and the output fitted.
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(zs.avail_in, 0u) << "one member, nothing after it";
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

// Several pieces' worth of exposition: a gauge and a histogram per server.
struct ManyServers : ::testing::Test {
  ManyServers() {
    for (int i = 0; i < 2000; ++i) {
      const std::string server = "mx" + std::to_string(i) + ".example.org";
      gauge.Set(server, i * 0.25);
      // Values run from 0 to 6 against bounds 0.5, 1, 2 and 4, so 1, 2 and 4 fall exactly on a
      // bound while 5 and 6 are counted in +Inf alone.
      histogram.Observe(server, i % 7);
    }
    // Register returns an error object that is false when all went well, hence EXPECT_FALSE.
    EXPECT_FALSE(registry.Register(gauge));
    EXPECT_FALSE(registry.Register(histogram));
  }
  prom::GaugeVec gauge{"mail_last_send_duration_seconds", "Last send.", "server"};
  prom::HistogramVec histogram{"mail_send_durations_seconds", "Sends.", "server", {0.5, 1, 2, 4}};
  prom::Registry registry;
};

TEST_F(ManyServers, EncodersHandOverPiecesThatMakeTheWholeBody) {
  using Encode = void (*)(const prom::GatherResult&, std::string&, prom::PieceSink*);
  // The lambdas capture nothing, so they convert to plain function pointers, and they hide the
  // extra flag of EncodeProtoText behind one shared signature.
  const Encode encoders[] = {
      [](const prom::GatherResult& r, std::string& out, prom::PieceSink* p) { prom::EncodeText(r, out, p); },
      [](const prom::GatherResult& r, std::string& out, prom::PieceSink* p) { prom::EncodeProtoDelimited(r, out, p); },
      [](const prom::GatherResult& r, std::string& out, prom::PieceSink* p) { prom::EncodeProtoText(r, out, true, p); },
      [](const prom::GatherResult& r, std::string& out, prom::PieceSink* p) {
        prom::EncodeProtoText(r, out, false, p);
      },
  };
  // Both runs of each encoder use this one result, so any difference comes from the piecewise path
  // and not from a second gathering.
  const prom::GatherResult result = registry.Gather();
  for (size_t i = 0; i < std::size(encoders); ++i) {
    SCOPED_TRACE(i);
    std::string whole, scratch;
    // With a null sink the whole body stays in the string; with a sink the string serves only as
    // working space and must end empty.
    encoders[i](result, whole, nullptr);
    Pieces pieces;
    encoders[i](result, scratch, &pieces);
    EXPECT_TRUE(scratch.empty()) << "everything handed over";
    EXPECT_GT(pieces.got.size(), 3u);
    // A piece may overshoot kPieceBytes, but has to stay below twice that size.
    for (const auto& p : pieces.got) EXPECT_LT(p.size(), 2 * prom::kPieceBytes) << "no piece near the whole body";
    EXPECT_EQ(pieces.Joined(), whole);
  }
}

TEST_F(ManyServers, StreamedCompressionDecompressesToTheText) {
  std::string text;
  prom::EncodeText(registry.Gather(), text);
  // Guards the test itself: with a short text the compressor might see a single piece and prove
  // nothing about streaming.
  ASSERT_GT(text.size(), 4 * prom::kPieceBytes);
  for (const prom::Encoding encoding : {prom::Encoding::Gzip, prom::Encoding::Zstd}) {
    SCOPED_TRACE(prom::EncodingName(encoding));
    std::string out = "left over from an earlier body";
    // The first round starts on unrelated text and the second on the previous compressed body, so
    // a compressor that appended to the buffer would fail in either.
    for (int body = 0; body < 2; ++body) {  // the output buffer reused
      prom::BodyCompressor compressor(encoding, out);
      std::string scratch;
      prom::EncodeText(registry.Gather(), scratch, &compressor);
      // Finish has to come before out is read, since it completes the compressed stream.
      compressor.Finish();
      EXPECT_LT(out.size(), text.size() / 4);
      EXPECT_EQ(decompress(encoding, out), text);
    }
    std::string whole;  // and one piece, as a body already whole
    (encoding == prom::Encoding::Gzip ? prom::GzipCompress : prom::ZstdCompress)("", whole);
    // Empty input must still give a complete gzip member or zstd frame, which decompresses to
    // nothing.
    EXPECT_EQ(decompress(encoding, whole), "");
  }
}

TEST_F(ManyServers, ACompressedBodyMatchesOnlyTheExactTextItWasMadeFrom) {
  std::string text;
  prom::EncodeText(registry.Gather(), text);
  struct Case {
    const char* what;
    std::string other;
    bool matches;
  };
  // Changes the lowest bit of one byte and keeps the length, so a comparison of sizes alone could
  // not tell the texts apart.
  const auto flipped = [&](size_t at) {
    std::string t = text;
    t[at] ^= 1;
    return t;
  };
  const Case cases[] = {
      {"the same text", text, true},
      {"first byte differs", flipped(0), false},
      {"a byte in the middle differs", flipped(text.size() / 2), false},
      {"last byte differs", flipped(text.size() - 1), false},
      {"one byte shorter", text.substr(0, text.size() - 1), false},
      {"one byte longer", text + "\n", false},
      {"empty", "", false},
  };
  for (const prom::Encoding encoding : {prom::Encoding::Gzip, prom::Encoding::Zstd}) {
    std::string compressed;
    (encoding == prom::Encoding::Gzip ? prom::GzipCompress : prom::ZstdCompress)(text, compressed);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(prom::EncodingName(encoding)) + ": " + c.what);
      prom::DecompressesTo check(encoding, compressed);
      // Pieces that fall elsewhere than the compressor's own.
      for (size_t at = 0; at < c.other.size(); at += 10007) check.Take(std::string_view(c.other).substr(at, 10007));
      // For the empty case the loop above never runs, so Matches has to answer false without
      // having taken a single piece.
      EXPECT_EQ(check.Matches(), c.matches);
    }
    SCOPED_TRACE(prom::EncodingName(encoding));
    // For gzip the lost byte belongs to the trailer, after all the text: every byte can agree and
    // the body must still be refused.
    prom::DecompressesTo cut(encoding, std::string_view(compressed).substr(0, compressed.size() - 1));
    cut.Take(text);
    EXPECT_FALSE(cut.Matches()) << "a body cut short";
    const std::string longer = compressed + "x";  // the check reads it in place
    prom::DecompressesTo trailing(encoding, longer);
    trailing.Take(text);
    EXPECT_FALSE(trailing.Matches()) << "bytes after the end";
    prom::DecompressesTo garbage(encoding, "not compressed at all");
    garbage.Take(text);
    EXPECT_FALSE(garbage.Matches());
  }
}

}  // namespace
