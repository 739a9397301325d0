// The SMTP reply reader and the extension list, on server bytes. Besides not
// failing, the reader must cut the same replies, and stop at the same error,
// whether the bytes come in one read or in many small ones.

#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "metrics/smtp/extensions.h"
#include "metrics/smtp/reply.h"

namespace {

using metrics::smtp::Extensions;
using metrics::smtp::Reply;
using metrics::smtp::ReplyReader;

// What a reader made of a stream: the replies in order, then the error that
// stopped it (empty: it was waiting for more bytes).
struct Transcript {
  std::vector<Reply> replies;
  std::string error;
  bool pending = false;
};

// Takes every reply the reader has complete; false after an error.
bool drain(ReplyReader& reader, Transcript& out) {
  for (;;) {
    utils::Result<std::optional<Reply>> next = reader.Next();
    if (!next) {
      out.error = next.error().Text();
      FUZZ_CHECK(!out.error.empty());
      return false;
    }
    if (!*next) return true;
    out.replies.push_back(std::move(**next));
  }
}

Transcript read(const std::vector<std::string_view>& pieces, size_t maxBytes) {
  ReplyReader reader(maxBytes);
  Transcript out;
  for (std::string_view piece : pieces) {
    reader.Append(piece);
    if (!drain(reader, out)) return out;
  }
  out.pending = reader.HasPendingBytes();
  return out;
}

void checkReply(const Reply& reply) {
  FUZZ_CHECK(reply.code >= 100 && reply.code <= 999);
  FUZZ_CHECK(!reply.lines.empty());
  for (const std::string& line : reply.lines) FUZZ_CHECK(line.find('\n') == std::string::npos);
  const std::string error = metrics::smtp::ReplyError(reply).Text();
  FUZZ_CHECK(error.size() >= 4 && error.substr(0, 3) == std::to_string(reply.code) && error[3] == ' ');

  // Every announced keyword is found, with the text after its first blank.
  const Extensions extensions = Extensions::FromEhloReply(reply);
  for (size_t i = 1; i < reply.lines.size(); ++i) {
    const std::string& line = reply.lines[i];
    const std::string keyword = line.substr(0, line.find(' '));
    FUZZ_CHECK(extensions.Has(keyword));
    (void)extensions.Parameters(keyword);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  // A small bound now and then, so that the oversize path is reached with
  // short inputs too; otherwise the bound the client uses.
  const uint8_t bound = input.Byte();
  const size_t maxBytes = bound < 128 ? metrics::smtp::limits::kMaxReplyBytes : bound;
  const uint32_t seed = input.U16();
  const size_t maxPiece = 1 + input.Byte() % 16;
  const std::string_view stream = input.Rest();

  const Transcript whole = read({stream}, maxBytes);
  const Transcript split = read(fuzz::Pieces(stream, seed, maxPiece), maxBytes);

  FUZZ_CHECK(whole.error == split.error);
  FUZZ_CHECK(whole.pending == split.pending);
  FUZZ_CHECK(whole.replies.size() == split.replies.size());
  for (size_t i = 0; i < whole.replies.size(); ++i) {
    FUZZ_CHECK(whole.replies[i].code == split.replies[i].code);
    FUZZ_CHECK(whole.replies[i].lines == split.replies[i].lines);
    checkReply(whole.replies[i]);
  }
  return 0;
}
