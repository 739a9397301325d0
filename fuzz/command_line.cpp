// The command line, with every option the binary registers, in the order
// main registers them. Arguments are the input cut at NUL bytes. Whatever
// the words, a parse either goes on or ends with a status and its text; an
// error is one line in the usual form; and parsing again starts afresh.

#include <string>
#include <vector>

#include "cli/parser.h"
#include "config/flags.h"
#include "exporter/flags.h"
#include "fuzz_support.h"
#include "server/ratelimit_options.h"

namespace {

std::vector<std::string> words(std::string_view input) {
  std::vector<std::string> args;
  if (input.empty()) return args;
  for (;;) {
    const size_t nul = input.find('\0');
    args.emplace_back(input.substr(0, nul));
    if (nul == std::string_view::npos) return args;
    input.remove_prefix(nul + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> args = words(std::string_view(reinterpret_cast<const char*>(data), size));

  cli::Parser parser("pellor");
  config::RegisterFlags(parser);
  exporter::RegisterFlags(parser);
  server::RegisterRateLimitFlags(parser);

  const cli::ParseOutcome first = parser.TryParse(args);
  if (first.exitCode && *first.exitCode != 0) {
    FUZZ_CHECK(*first.exitCode == 1);
    FUZZ_CHECK(first.out.empty());
    FUZZ_CHECK(first.err.starts_with("pellor: error: ") && first.err.ends_with(", try --help\n"));
  }

  const cli::ParseOutcome again = parser.TryParse(args);
  FUZZ_CHECK(again.exitCode == first.exitCode && again.out == first.out && again.err == first.err);
  return 0;
}
