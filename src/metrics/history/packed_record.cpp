/*
 * Packs a probe record into one compact byte block and reads it back. Pack writes the fields
 * through a Packer in a fixed order, which unpack must repeat exactly because the bytes name no
 * field. A text that isn't empty becomes a head kept in the TextPool, a tail kept in the block, or
 * both, chosen by comparing it with the text at the same position in the previous record. Each
 * head written is taken from the pool once, and Release gives it back. GlanceAt reads just the
 * leading fields and needs no pool.
 */
#include "metrics/history/packed_record.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "metrics/history/packed_bytes.h"

namespace metrics::history {

namespace {

// A text's first varint: the pool's number of its head plus one (0: none)
// shifted by two, and in the low bits how its tail follows.
enum TailKind : uint64_t { kNoTail = 0, kOwnTail = 1, kEarlierTail = 2 };

// A head shorter than this is not worth a place in the pool.
constexpr size_t kMinHead = 4;

// Heads end where words, lines or path components do: a file name or a
// queue id changes from probe to probe, what comes before it does not.
// `common` is how many bytes `text` shares with the previous one's start.
size_t headLength(std::string_view text, size_t common) {
  // With "/var/new/171" before and "/var/new/172" now, 11 bytes agree and the last separator among
  // them is at index 8, so the head is the 9 bytes "/var/new/" and "172" is left as the tail.
  const size_t separator = text.substr(0, common).find_last_of(" /\n");
  return separator == std::string_view::npos ? 0 : separator + 1;
}

size_t commonLength(std::string_view a, std::string_view b) {
  return static_cast<size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
}

// Shares its byte with the outcome and fills it: an outcome above 3 would spill into the flags,
// and a further flag needs another byte.
enum Flag : uint8_t {
  kFailureCounted = 1 << 2,  // the two low bits are the outcome
  kGivenUp = 1 << 3,
  kTls = 1 << 4,
  kFound = 1 << 5,
  kFoundLater = 1 << 6,
  kHops = 1 << 7,
};

class Packer {
 public:
  // Both arguments are kept by reference. The heads named in `previous` are looked up in the pool
  // while packing, so they must still be held there until Pack is done.
  Packer(TextPool& pool, const std::vector<TextPiece>& previous) : pool_(pool), previous_(previous) {}

  ByteWriter out;

  void Text(std::string_view text) {
    const TextPiece* before = next_ < previous_.size() ? &previous_[next_] : nullptr;
    // Counted for an empty text too, as PiecesOf lists a piece for each text; otherwise the texts
    // after it would be compared with the wrong ones.
    ++next_;
    if (text.empty()) return out.Varint(0);
    if (std::optional<uint32_t> held = pool_.Find(text)) {
      pool_.Retake(*held);
      return head(*held, kNoTail);
    }
    const size_t common = before ? commonWith(*before, text) : 0;
    // Equal sizes rule out a mere prefix. A text that comes twice running at the same position
    // goes into the pool whole, so later repeats cost only its number.
    if (before && common == text.size() && common == sizeOf(*before)) return head(pool_.Take(text), kNoTail);
    std::optional<uint32_t> shared;
    size_t length = 0;
    // The earlier head is used again whenever it still fits, even if more bytes agree now, so a
    // run of similar texts shares one pool entry.
    if (before && before->head && text.starts_with(pool_.Text(*before->head))) {
      shared = *before->head;
      pool_.Retake(*shared);
      length = pool_.Text(*shared).size();
    } else if (before) {
      if (const size_t cut = headLength(text, common); cut >= kMinHead) {
        shared = pool_.Take(text.substr(0, cut));
        length = cut;
      }
    }
    tail(shared, text.substr(length));
  }

 private:
  // The pool's texts are looked up each time: taking a new one may move them.
  size_t sizeOf(const TextPiece& piece) const {
    return (piece.head ? pool_.Text(*piece.head).size() : 0) + piece.tail.size();
  }
  size_t commonWith(const TextPiece& piece, std::string_view text) const {
    const std::string_view headText = piece.head ? pool_.Text(*piece.head) : std::string_view();
    const size_t inHead = commonLength(text, headText);
    // The tail counts only when the whole head agrees: for head "new/" and tail "17.a", the text
    // "new/17.b" shares 4 + 3 = 7 bytes.
    if (inHead < headText.size()) return inHead;
    return inHead + commonLength(text.substr(inHead), piece.tail);
  }

  // Number 5 without a tail is written as 6 << 2 = 24. Adding one keeps a first varint of 0 free
  // for the empty text.
  void head(uint32_t number, TailKind kind) { out.Varint((static_cast<uint64_t>(number) + 1) << 2 | kind); }

  // A tail already written in this record (a file name the last reply
  // named too) is pointed at, not written again.
  void tail(std::optional<uint32_t> shared, std::string_view text) {
    const uint64_t headField = shared ? (static_cast<uint64_t>(*shared) + 1) << 2 : 0;
    for (size_t i = 0; i < tails_.size(); ++i)
      if (out.view().substr(tails_[i].first, tails_[i].second) == text) {
        out.Varint(headField | kEarlierTail);
        return out.Varint(i);
      }
    out.Varint(headField | kOwnTail);
    out.Varint(text.size());
    // Noted after the length is written, so the offset is that of the tail's first byte. An offset
    // stays right when `out` grows and moves its bytes.
    tails_.emplace_back(out.size(), text.size());
    out.Bytes(text);
  }

  TextPool& pool_;
  const std::vector<TextPiece>& previous_;
  size_t next_ = 0;
  std::vector<std::pair<size_t, size_t>> tails_;  // offset and length in `out`
};

class Unpacker {
 public:
  Unpacker(const uint8_t* packed, const TextPool& pool, std::vector<TextPiece>* pieces)
      : in(packed), pool_(pool), pieces_(pieces) {}

  ByteReader in;

  // The text; empty when only the pieces are wanted.
  std::string Text() {
    const uint64_t first = in.Varint();
    std::optional<uint32_t> head;
    if (first >> 2 != 0) head = static_cast<uint32_t>((first >> 2) - 1);
    std::string_view tail;
    if ((first & 3) == kOwnTail) {
      tail = in.Bytes(in.Varint());
      // Only a tail written out in full joins the list, as in Packer::tail, so an index written
      // there picks the same tail here.
      tails_.push_back(tail);
    } else if ((first & 3) == kEarlierTail) {
      tail = tails_[in.Varint()];
    }
    if (pieces_) {
      pieces_->push_back({head, tail});
      return {};
    }
    std::string text;
    if (head) text = pool_.Text(*head);
    text += tail;
    return text;
  }

 private:
  const TextPool& pool_;
  std::vector<TextPiece>* pieces_;
  std::vector<std::string_view> tails_;
};

// Unix milliseconds kept as the difference from the start, which wraps
// rather than overflows whatever the two are.
int64_t since(int64_t ms, int64_t startMs) {
  return static_cast<int64_t>(static_cast<uint64_t>(ms) - static_cast<uint64_t>(startMs));
}
// Undoes since(): unsigned addition wraps the same way, so the original time comes back even when
// the difference wrapped.
int64_t after(int64_t delta, int64_t startMs) {
  return static_cast<int64_t>(static_cast<uint64_t>(startMs) + static_cast<uint64_t>(delta));
}

void packFound(Packer& p, const FoundRecord& f, int64_t startMs) {
  p.out.Zigzag(since(f.atMs, startMs));
  p.out.Byte(static_cast<uint8_t>((f.imap ? 1 : 0) | (f.removed ? 2 : 0)));
  p.Text(f.where);
  p.Text(f.junkFolder);
  p.Text(f.by);
}

FoundRecord unpackFound(Unpacker& u, int64_t startMs) {
  FoundRecord f;
  f.atMs = after(u.in.Zigzag(), startMs);
  const uint8_t flags = u.in.Byte();
  f.imap = (flags & 1) != 0;
  f.removed = (flags & 2) != 0;
  f.where = u.Text();
  f.junkFolder = u.Text();
  f.by = u.Text();
  return f;
}

}  // namespace

PackedRecord Pack(const ProbeRecord& r, TextPool& texts, const std::vector<TextPiece>& previous) {
  Packer p(texts, previous);
  // The id, the flags byte and the delivery time must stay first and in this order: GlanceAt reads
  // them from the front, before any text.
  p.out.Varint(r.id);
  p.out.Byte(static_cast<uint8_t>(static_cast<uint8_t>(r.outcome) | (r.failureCounted ? kFailureCounted : 0) |
                                  (r.givenUp ? kGivenUp : 0) | (r.tls ? kTls : 0) | (r.found ? kFound : 0) |
                                  (r.foundLater ? kFoundLater : 0) | (r.hops ? kHops : 0)));
  p.out.Seconds(r.deliverySeconds);
  p.Text(r.token);
  // Must come before the found records, whose times are unpacked relative to it.
  p.out.Zigzag(r.startMs);
  p.out.Seconds(r.sendSeconds);
  p.Text(r.error);
  p.out.Varint(r.steps.size());
  for (const StepRecord& step : r.steps) {
    p.Text(step.name);
    p.out.Seconds(step.seconds);
    p.out.Varint(step.exchanges.size());
    for (const Exchange& e : step.exchanges) {
      p.Text(e.command);
      p.out.Zigzag(e.code);
      p.Text(e.reply);
    }
  }
  if (r.tls) {
    p.Text(r.tls->version);
    p.Text(r.tls->cipher);
    p.out.Byte(r.tls->certNotAfter ? 1 : 0);
    if (r.tls->certNotAfter) p.out.Zigzag(*r.tls->certNotAfter);
  }
  if (r.found) packFound(p, *r.found, r.startMs);
  if (r.hops) p.out.Zigzag(*r.hops);
  p.out.Varint(r.auth.size());
  for (const AuthRecord& a : r.auth) {
    p.Text(a.method);
    p.Text(a.result);
  }
  if (r.foundLater) packFound(p, *r.foundLater, r.startMs);

  // Exactly as large as the bytes written, and without a length of its own: a reader knows where
  // to stop only from the flags, counts and lengths inside.
  auto block = std::make_unique_for_overwrite<uint8_t[]>(p.out.size());
  std::memcpy(block.get(), p.out.view().data(), p.out.size());
  return block;
}

namespace {

// Serves two callers with one walk, so the field order is written down once for reading. With
// `pieces` set, the record's texts stay empty and only the pieces are of use.
ProbeRecord unpack(const uint8_t* packed, const TextPool& texts, std::vector<TextPiece>* pieces) {
  Unpacker u(packed, texts, pieces);
  ProbeRecord r;
  r.id = u.in.Varint();
  const uint8_t flags = u.in.Byte();
  r.outcome = static_cast<Outcome>(flags & 3);
  r.failureCounted = (flags & kFailureCounted) != 0;
  r.givenUp = (flags & kGivenUp) != 0;
  r.deliverySeconds = u.in.Seconds();
  r.token = u.Text();
  r.startMs = u.in.Zigzag();
  r.sendSeconds = u.in.Seconds();
  r.error = u.Text();
  r.steps.resize(u.in.Varint());
  for (StepRecord& step : r.steps) {
    step.name = u.Text();
    step.seconds = u.in.Seconds();
    step.exchanges.resize(u.in.Varint());
    for (Exchange& e : step.exchanges) {
      e.command = u.Text();
      e.code = static_cast<int>(u.in.Zigzag());
      e.reply = u.Text();
    }
  }
  if (flags & kTls) {
    TlsRecord& tls = r.tls.emplace();
    tls.version = u.Text();
    tls.cipher = u.Text();
    if (u.in.Byte()) tls.certNotAfter = u.in.Zigzag();
  }
  if (flags & kFound) r.found = unpackFound(u, r.startMs);
  if (flags & kHops) r.hops = static_cast<int>(u.in.Zigzag());
  r.auth.resize(u.in.Varint());
  for (AuthRecord& a : r.auth) {
    a.method = u.Text();
    a.result = u.Text();
  }
  if (flags & kFoundLater) r.foundLater = unpackFound(u, r.startMs);
  return r;
}

}  // namespace

ProbeRecord Unpack(const uint8_t* packed, const TextPool& texts) { return unpack(packed, texts, nullptr); }

// Gives one piece per text, empty ones included, in the order Pack wrote them; that makes the
// result fit to be the `previous` of the next Pack.
std::vector<TextPiece> PiecesOf(const uint8_t* packed, const TextPool& texts) {
  std::vector<TextPiece> pieces;
  pieces.reserve(32);
  unpack(packed, texts, &pieces);
  return pieces;
}

// Gives back one hold per head, matching the Take or Retake made in Pack, so it must run once per
// packed record and before its block is freed.
void Release(const uint8_t* packed, TextPool& texts) {
  for (const TextPiece& piece : PiecesOf(packed, texts))
    if (piece.head) texts.Release(*piece.head);
}

// Stops after three fields, so its cost does not grow with the steps or texts of the record.
Glance GlanceAt(const uint8_t* packed) {
  ByteReader in(packed);
  Glance g;
  g.id = in.Varint();
  g.outcome = static_cast<Outcome>(in.Byte() & 3);
  g.deliverySeconds = in.Seconds();
  return g;
}

}  // namespace metrics::history
