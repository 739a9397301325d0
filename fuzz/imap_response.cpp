// The IMAP response reader, on server bytes. Besides not failing, the reader
// must cut the same responses, and stop at the same error, whether the bytes
// come in one read or in many small ones; and what it hands out must keep
// the promises its users rely on.

#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "metrics/imap/capabilities.h"
#include "metrics/imap/response.h"

namespace {

using metrics::imap::ReaderLimits;
using metrics::imap::Response;
using metrics::imap::ResponseKind;
using metrics::imap::ResponseReader;

// What a reader made of a stream: the responses in order, then the error
// that stopped it (empty: it was waiting for more bytes).
struct Transcript {
  std::vector<Response> responses;
  std::string error;
  bool pending = false;
};

// Takes every response the reader has complete; false after an error.
bool drain(ResponseReader& reader, Transcript& out) {
  for (;;) {
    utils::Result<std::optional<Response>> next = reader.Next();
    if (!next) {
      out.error = next.error().Text();
      FUZZ_CHECK(!out.error.empty());
      return false;
    }
    if (!*next) return true;
    out.responses.push_back(std::move(**next));
  }
}

Transcript read(const std::vector<std::string_view>& pieces, ReaderLimits limits) {
  ResponseReader reader(limits);
  Transcript out;
  for (std::string_view piece : pieces) {
    reader.Append(piece);
    if (!drain(reader, out)) return out;
  }
  out.pending = reader.HasPendingBytes();
  return out;
}

bool same(const Response& a, const Response& b) {
  return a.kind == b.kind && a.tag == b.tag && a.number == b.number && a.name == b.name && a.code == b.code &&
         a.text == b.text && a.literals == b.literals;
}

void checkResponse(const Response& r, const ReaderLimits& limits) {
  switch (r.kind) {
    case ResponseKind::Tagged:
      FUZZ_CHECK(!r.tag.empty());
      FUZZ_CHECK(r.name == "OK" || r.name == "NO" || r.name == "BAD");
      FUZZ_CHECK(r.literals.empty());
      break;
    case ResponseKind::Untagged:
      FUZZ_CHECK(r.tag.empty());
      FUZZ_CHECK(!r.name.empty());
      for (char c : r.name) FUZZ_CHECK(!(c >= 'a' && c <= 'z'));
      if (r.IsStatus()) FUZZ_CHECK(r.literals.empty());
      break;
    case ResponseKind::Continuation:
      FUZZ_CHECK(r.tag.empty() && r.name.empty() && r.code.empty() && r.literals.empty());
      break;
  }
  // Line ends never stay in the text: only literals carry them.
  FUZZ_CHECK(r.text.find('\n') == std::string::npos);
  for (const std::string& literal : r.literals) FUZZ_CHECK(literal.size() <= limits.literal);
  // What goes into an error message is one printable line.
  for (unsigned char c : metrics::imap::Describe(r)) FUZZ_CHECK(c >= 0x20 && c < 0x7f);
  if (r.name == "SEARCH") {
    utils::Result<std::vector<uint32_t>> uids = metrics::imap::SearchNumbers(r);
    if (uids)
      for (uint32_t uid : *uids) FUZZ_CHECK(uid > 0);
  }
  (void)metrics::imap::Capabilities::FromResponse(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  // Small limits now and then, so that every limit is reached with short
  // inputs too; otherwise the ones the client uses.
  ReaderLimits limits;
  if (const uint8_t bound = input.Byte(); bound >= 128) limits = ReaderLimits{bound % 64u + 1, bound % 32u, bound};
  const uint32_t seed = input.U16();
  const size_t maxPiece = 1 + input.Byte() % 16;
  const std::string_view stream = input.Rest();

  const Transcript whole = read({stream}, limits);
  const Transcript split = read(fuzz::Pieces(stream, seed, maxPiece), limits);

  FUZZ_CHECK(whole.error == split.error);
  FUZZ_CHECK(whole.pending == split.pending);
  FUZZ_CHECK(whole.responses.size() == split.responses.size());
  for (size_t i = 0; i < whole.responses.size(); ++i) {
    FUZZ_CHECK(same(whole.responses[i], split.responses[i]));
    checkResponse(whole.responses[i], limits);
  }
  return 0;
}
