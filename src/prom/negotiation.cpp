/*
 * Turns the two request headers into a format and a compression. An Accept value is parsed into
 * media ranges, sorted by preference, and the first range that names a supported format wins;
 * plain text is the fallback. Accept-Encoding is handled the other way round: the server's offers
 * are walked in order and each is compared with the codings the client listed. Both share the same
 * splitting and quality parsing, so malformed input lowers a preference or is skipped, and does
 * not raise an error.
 */
#include "prom/negotiation.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace prom {

namespace {

constexpr std::string_view kProtoType = "application/vnd.google.protobuf";
constexpr std::string_view kProtoName = "io.prometheus.client.MetricFamily";
constexpr std::string_view kTextType = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view kDefaultEscaping = "underscores";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Splits at `sep`, calling f for every trimmed, non-empty piece.
template <typename F>
void forEachPiece(std::string_view s, char sep, F&& f) {
  while (true) {
    const size_t at = s.find(sep);
    // Without a further separator `at` is npos, and substr then takes the whole rest as the last
    // piece.
    const std::string_view piece = trim(s.substr(0, at));
    if (!piece.empty()) f(piece);
    if (at == std::string_view::npos) return;
    s.remove_prefix(at + 1);
  }
}

// A quality value; a malformed one counts as 0, like a refusal.
double parseQuality(std::string_view s) {
  double q = 0;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), q);
  // The end check refuses trailing text such as "0.5x", and the negated comparison also catches
  // NaN, which from_chars can parse and which would break the ordering of the sort.
  if (res.ec != std::errc() || res.ptr != s.data() + s.size() || !(q >= 0)) return 0;
  return std::min(q, 1.0);
}

struct MediaRange {
  std::string type, subtype;
  double q = 1;
  std::vector<std::pair<std::string, std::string>> params;
  size_t position = 0;

  std::string_view Param(std::string_view key) const {
    for (const auto& [k, v] : params)
      if (k == key) return v;
    return {};
  }
  int Specificity() const { return (type != "*") + (subtype != "*"); }
};

std::vector<MediaRange> parseAccept(std::string_view header) {
  std::vector<MediaRange> ranges;
  forEachPiece(header, ',', [&](std::string_view entry) {
    MediaRange r;
    r.position = ranges.size();
    bool first = true;
    forEachPiece(entry, ';', [&](std::string_view part) {
      if (first) {
        first = false;
        const size_t slash = part.find('/');
        r.type = lower(trim(part.substr(0, slash)));
        r.subtype = slash == std::string_view::npos ? "*" : lower(trim(part.substr(slash + 1)));
        return;
      }
      const size_t eq = part.find('=');
      if (eq == std::string_view::npos) return;
      std::string key = lower(trim(part.substr(0, eq)));
      std::string_view value = trim(part.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (key == "q") {
        r.q = parseQuality(value);
      } else {
        r.params.emplace_back(std::move(key), std::string(value));
      }
    });
    // An entry made of separators alone, such as ";", yields no part and so adds no range.
    if (!first) ranges.push_back(std::move(r));
  });
  std::stable_sort(ranges.begin(), ranges.end(), [](const MediaRange& a, const MediaRange& b) {
    if (a.q != b.q) return a.q > b.q;
    return a.Specificity() > b.Specificity();
  });
  return ranges;
}

bool knownEscaping(std::string_view s) {
  return s == "allow-utf-8" || s == "underscores" || s == "dots" || s == "values";
}

}  // namespace

NegotiatedFormat NegotiateFormat(std::string_view accept) {
  std::string escaping(kDefaultEscaping);
  auto result = [&](Format format, std::string_view type) {
    return NegotiatedFormat{format, std::string(type) + "; escaping=" + escaping};
  };
  for (const MediaRange& r : parseAccept(accept)) {
    // A known scheme stays in force for the ranges after it and for the fallback, until another
    // range names one: "application/json;escaping=dots" ends as plain text with escaping=dots.
    // `result` captures the string by reference, so it sees the latest scheme.
    if (const auto e = r.Param("escaping"); knownEscaping(e)) escaping = std::string(e);
    // Type and subtype were lowercased while parsing, but parameter values were not, so the
    // message name must match in case. A range with an unsupported encoding falls through to the
    // next range.
    if (r.type + "/" + r.subtype == kProtoType && r.Param("proto") == kProtoName) {
      const auto encoding = r.Param("encoding");
      const std::string prefix = std::string(kProtoType) + "; proto=" + std::string(kProtoName) + "; encoding=";
      if (encoding == "delimited") return result(Format::ProtoDelimited, prefix + "delimited");
      if (encoding == "text") return result(Format::ProtoText, prefix + "text");
      if (encoding == "compact-text") return result(Format::ProtoCompactText, prefix + "compact-text");
    }
    if (r.type == "text" && r.subtype == "plain") {
      const auto version = r.Param("version");
      if (version.empty() || version == "0.0.4") return result(Format::Text, kTextType);
    }
  }
  return result(Format::Text, kTextType);
}

Encoding NegotiateEncoding(std::string_view acceptEncoding) {
  struct Coding {
    std::string name;
    double q;
  };
  std::vector<Coding> codings;
  forEachPiece(acceptEncoding, ',', [&](std::string_view entry) {
    const size_t semi = entry.find(';');
    Coding c{lower(trim(entry.substr(0, semi))), 1};
    if (semi != std::string_view::npos) {
      forEachPiece(entry.substr(semi + 1), ';', [&](std::string_view param) {
        const size_t eq = param.find('=');
        if (eq != std::string_view::npos && lower(trim(param.substr(0, eq))) == "q")
          c.q = parseQuality(trim(param.substr(eq + 1)));
      });
    }
    // An entry such as ";q=1" has no name and is dropped.
    if (!c.name.empty()) codings.push_back(std::move(c));
  });

  constexpr Encoding offers[] = {Encoding::Identity, Encoding::Gzip, Encoding::Zstd};
  Encoding best = Encoding::Identity;
  double bestQ = -1;
  for (Encoding offer : offers) {
    for (const Coding& c : codings) {
      // The strict comparison gives ties to the earlier offer: "gzip, zstd" picks gzip, and "*"
      // alone picks identity, which is offered first.
      if (c.q > bestQ && (c.name == "*" || c.name == EncodingName(offer))) {
        bestQ = c.q;
        best = offer;
      }
    }
  }
  // Covers both no match at all, where bestQ is still -1, and a best match that was refused with
  // quality 0.
  return bestQ <= 0 ? Encoding::Identity : best;
}

// NegotiateEncoding() compares these words with the lowercased header, so they must stay
// lowercase.
const char* EncodingName(Encoding encoding) {
  switch (encoding) {
    case Encoding::Gzip: return "gzip";
    case Encoding::Zstd: return "zstd";
    case Encoding::Identity: break;
  }
  return "identity";
}

}  // namespace prom
