// Cost of one scrape's work in the metrics layer: gather the eight probe
// families for N servers, then encode (text, protobuf) and compress (gzip,
// zstd). Buffers are reused across iterations the way the exposition reuses
// them, so "allocs" shows what a steady scrape allocates.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include "alloc_counter.h"
#include "metrics/metric_set.h"
#include "prom/compression.h"
#include "prom/protobuf_encoder.h"
#include "prom/registry.h"
#include "prom/serve_metrics.h"
#include "prom/text_encoder.h"

namespace {

enum class Output { None, Text, Protobuf, TextGzip, TextZstd };

// The registry of N servers, each with every series a configured server
// starts with, built once per size.
struct Setup {
  explicit Setup(int servers) {
    for (int i = 0; i < servers; ++i) families.InitSeries("mx" + std::to_string(i) + ".mail.example.org");
    if (registry.Register(families)) std::abort();  // never refuses
  }
  metrics::Metrics families;
  prom::Registry registry;
};

void scrape(benchmark::State& state, Output output) {
  Setup setup(static_cast<int>(state.range(0)));
  prom::GatherResult result;
  std::string body, compressed;
  auto once = [&] {
    body.clear();
    setup.registry.Gather(result);
    if (output == Output::None) {
      benchmark::DoNotOptimize(result.Families().data());
      return;
    }
    if (output == Output::Protobuf) {
      prom::EncodeProtoDelimited(result, body);
    } else {
      prom::EncodeText(result, body);
    }
    if (output == Output::TextGzip) prom::GzipCompress(body, compressed);
    if (output == Output::TextZstd) prom::ZstdCompress(body, compressed);
    benchmark::DoNotOptimize(body.data());
  };
  once();  // sizes the reused buffers, as the handler's first scrape does
  const uint64_t allocsBefore = AllocationCount();
  for (auto _ : state) once();
  const auto series = static_cast<double>(state.range(0)) * 8;
  state.counters["series/s"] = benchmark::Counter(series, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["body_bytes"] = static_cast<double>(body.size());
  state.counters["allocs"] =
      static_cast<double>(AllocationCount() - allocsBefore) / static_cast<double>(state.iterations());
}

// The whole exposition as a scrape sees it (gather, negotiate, encode), one
// scrape at a time through one SharedExposition, as the server runs it: the
// body is encoded into the buffer the previous answer gave back.
void serve(benchmark::State& state) {
  Setup setup(static_cast<int>(state.range(0)));
  prom::SharedExposition exposition(setup.registry,
                                    [](std::chrono::steady_clock::duration, std::function<void()> work) { work(); });
  auto once = [&] {
    exposition.Serve("", "", [](utils::HttpResponse answer) { benchmark::DoNotOptimize(answer.Body().data()); });
  };
  once();
  for (auto _ : state) once();
  state.counters["series/s"] =
      benchmark::Counter(static_cast<double>(state.range(0)) * 8, benchmark::Counter::kIsIterationInvariantRate);
}

void GatherOnly(benchmark::State& s) { scrape(s, Output::None); }
void Text(benchmark::State& s) { scrape(s, Output::Text); }
void Protobuf(benchmark::State& s) { scrape(s, Output::Protobuf); }
void TextGzip(benchmark::State& s) { scrape(s, Output::TextGzip); }
void TextZstd(benchmark::State& s) { scrape(s, Output::TextZstd); }

BENCHMARK(GatherOnly)->ArgName("servers")->Arg(1)->Arg(100)->Arg(10000);
BENCHMARK(Text)->ArgName("servers")->Arg(1)->Arg(100)->Arg(10000);
BENCHMARK(Protobuf)->ArgName("servers")->Arg(1)->Arg(100)->Arg(10000);
BENCHMARK(TextGzip)->ArgName("servers")->Arg(1)->Arg(100)->Arg(10000);
BENCHMARK(TextZstd)->ArgName("servers")->Arg(1)->Arg(100)->Arg(10000);
BENCHMARK(serve)->Name("SharedExposition")->ArgName("servers")->Arg(1)->Arg(100)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
