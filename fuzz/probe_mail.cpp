// The header block of a mail file in a Maildir, as the probe reader takes it:
// in memory, fed in pieces of any size, and from a file. All three must find
// the same two fields.

#include <string>

#include "fuzz_support.h"
#include "metrics/maildir/header_block.h"
#include "metrics/message/probe_mail.h"

namespace {

using metrics::message::ProbeMailFields;
using metrics::message::ProbeMailReader;

bool same(const ProbeMailFields& a, const ProbeMailFields& b) {
  return a.token == b.token && a.configName == b.configName;
}

bool trimmed(const std::string& value) {
  return value.empty() ||
         (value.front() != ' ' && value.front() != '\t' && value.back() != ' ' && value.back() != '\t');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const uint8_t flags = input.Byte();
  const uint8_t at = input.Byte();
  const uint32_t seed = input.U16();
  std::string content(input.Rest());
  // Lines near the bound on a kept field are out of reach of short inputs:
  // on request, a run of one byte, a little below to a little above the
  // bound, goes in at a place the input picks.
  const bool stretched = flags & 1;
  if (stretched) {
    const size_t run = metrics::message::kMaxHeaderFieldBytes - 64 + (flags >> 1);
    const char filler = content.empty() ? 'a' : content[0];
    content.insert(content.size() * at / 256, run, filler);
  }

  const ProbeMailFields whole = metrics::message::parseProbeMail(content);
  FUZZ_CHECK(trimmed(whole.token) && trimmed(whole.configName));

  ProbeMailReader reader;
  for (std::string_view piece : fuzz::Pieces(content, seed, stretched ? 4096 : 1 + flags % 32))
    if (!reader.Feed(piece)) break;
  FUZZ_CHECK(same(reader.Finish(), whole));

  const std::optional<ProbeMailFields> fromFile = metrics::maildir::ReadProbeMail(fuzz::ScratchFile(content));
  FUZZ_CHECK(fromFile && same(*fromFile, whole));

  // CR LF line ends read as LF ones do.
  if (!stretched && content.find('\r') == std::string::npos) {
    std::string crlf;
    for (char c : content) {
      if (c == '\n') crlf.push_back('\r');
      crlf.push_back(c);
    }
    FUZZ_CHECK(same(metrics::message::parseProbeMail(crlf), whole));
  }
  return 0;
}
