// How a delivered message arrived, read from its header block: in memory,
// fed in pieces of any size, and from a file. All three must give the same
// facts, and the facts must be ones a metric can carry. The Authentication-
// Results parser also gets the raw bytes as a field value of its own.
//
// Input: a flags byte, two bytes seeding the piece sizes, a length byte and
// that many bytes of authserv-id, then the message.

#include <algorithm>
#include <string>

#include "fuzz_support.h"
#include "metrics/maildir/header_block.h"
#include "metrics/message/arrival_facts.h"

namespace {

using metrics::message::ArrivalFacts;
using metrics::message::AuthResult;

bool isKeyword(const std::string& word) {
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Only the three methods, each distinct pair once, in words a label can hold.
bool plausible(const ArrivalFacts& facts, const std::string& id) {
  if (facts.hops < 0 || (id.empty() && !facts.auth.empty())) return false;
  for (auto r = facts.auth.begin(); r != facts.auth.end(); ++r) {
    if (r->method != "spf" && r->method != "dkim" && r->method != "dmarc") return false;
    if (!isKeyword(r->result) || std::find(facts.auth.begin(), r, *r) != r) return false;
  }
  return true;
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const uint8_t flags = input.Byte();
  const uint32_t seed = input.U16();
  std::string id(input.Take(input.Byte() % 64));
  const std::string_view rest = input.Rest();

  // Straight to the parser: the bytes as one field value.
  const metrics::message::AuthenticationResults field = metrics::message::parseAuthenticationResults(rest);
  if (field.authservId.empty()) FUZZ_CHECK(!field.results);
  if (field.results)
    for (const AuthResult& r : *field.results) FUZZ_CHECK(isKeyword(r.method) && isKeyword(r.result));

  // The bytes as a whole message, or (flag 1) as the value of an
  // Authentication-Results field between two hops, with (flag 2) the id
  // most seeds use. Flag 4 stretches the field past the bound at a place
  // the input picks, so that cut fields are reached.
  if (flags & 2) id = "mx.example.net";
  std::string content(rest);
  if (flags & 1) content = "Received: a\nAuthentication-Results: " + content + "\nReceived: b\n\nbody";
  const bool stretched = flags & 4;
  if (stretched) {
    const size_t run = metrics::message::kMaxHeaderFieldBytes - 64 + (flags >> 3);
    content.insert(std::min(content.size(), size_t{36} + seed % 64), run, 'x');
  }

  const std::optional<ArrivalFacts> whole = metrics::message::parseArrivalFacts(content, id);
  if (whole) FUZZ_CHECK(plausible(*whole, id));

  metrics::message::ArrivalFactsReader reader(id);
  for (std::string_view piece : fuzz::Pieces(content, seed, stretched ? 4096 : 1 + flags % 32))
    if (!reader.Feed(piece)) break;
  FUZZ_CHECK(reader.Finish() == whole);

  FUZZ_CHECK(metrics::maildir::ReadArrivalFacts(fuzz::ScratchFile(content), id) == whole);

  // The id is matched without regard to case.
  FUZZ_CHECK(metrics::message::parseArrivalFacts(content, upper(id)) == whole);

  // CR LF line ends read as LF ones do.
  if (!stretched && content.find('\r') == std::string::npos) {
    std::string crlf;
    for (char c : content) {
      if (c == '\n') crlf.push_back('\r');
      crlf.push_back(c);
    }
    FUZZ_CHECK(metrics::message::parseArrivalFacts(crlf, id) == whole);
  }
  return 0;
}
