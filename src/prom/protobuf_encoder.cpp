/*
 * Writes gathered families as length-delimited binary messages or as protobuf text. In the binary
 * form a message's length precedes its content, so each level is measured first and written
 * second: the size functions mirror the put functions field for field, and a change to one side
 * needs the same change on the other, or readers lose their place in the stream. Both encoders
 * join a series with its run through view(). The text form needs no lengths and is written
 * straight through by TextWriter, which tracks only nesting depth.
 */
#include "prom/protobuf_encoder.h"

#include <bit>
#include <cstdio>

#include "prom/float_format.h"

namespace prom {

namespace {

// ---- binary ----

enum Wire : uint32_t { kVarint = 0, kFixed64 = 1, kBytes = 2 };

// Each byte carries 7 bits of the value, and zero still takes one byte: 127 needs 1 byte, 300
// needs 2.
size_t varintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

void putVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    // The lowest 7 bits go first, and the high bit says that more bytes follow: 300 is written as
    // 0xAC 0x02.
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// Every field number used here is below 16: its tag is one byte.
void putTag(std::string& out, uint32_t field, Wire wire) { out += static_cast<char>((field << 3) | wire); }

void putDouble(std::string& out, uint32_t field, double v) {
  putTag(out, field, kFixed64);
  uint64_t bits = std::bit_cast<uint64_t>(v);
  // Shifting puts the lowest byte first whatever the byte order of the host, as the fixed64 wire
  // type requires.
  for (int i = 0; i < 8; ++i, bits >>= 8) out += static_cast<char>(bits & 0xff);
}

void putUint(std::string& out, uint32_t field, uint64_t v) {
  putTag(out, field, kVarint);
  putVarint(out, v);
}

void putLength(std::string& out, uint32_t field, size_t length) {
  putTag(out, field, kBytes);
  putVarint(out, length);
}

void putString(std::string& out, uint32_t field, std::string_view s) {
  putLength(out, field, s.size());
  out += s;
}

// One tag byte and the eight bytes of the double.
constexpr size_t kDoubleField = 9;
// The full cost of a nested field: tag, length varint and content. A length of 200 gives 1 + 2 +
// 200 = 203.
size_t lengthField(size_t length) { return 1 + varintSize(length) + length; }
size_t uintField(uint64_t v) { return 1 + varintSize(v); }

// Field numbers of Metric for the value of each type.
uint32_t valueField(MetricType type) {
  switch (type) {
    case MetricType::Gauge: return 2;
    case MetricType::Counter: return 3;
    case MetricType::Summary: return 4;
    case MetricType::Untyped: return 5;
    case MetricType::Histogram: return 7;
  }
  return 5;
}

// One series, seen the way the encoders need it.
struct SeriesView {
  std::string_view labelName, labelValue;  // the first label; an empty name: none
  // Refers into the sink's own vector, as the views and spans here do, so the sink must not be
  // added to or cleared while a SeriesView is in use.
  const MetricSink::Series& s;
  std::span<const double> bounds;
  std::span<const uint64_t> counts;
};

SeriesView view(const MetricSink& sink, uint32_t index) {
  const auto& s = sink.AllSeries()[index];
  const auto& run = sink.Runs()[s.run];
  // Goes by the type of the run, whereas the size and put functions branch on the type of the
  // family. The two must agree, or a histogram would be written without its buckets.
  const bool histogram = run.type == MetricType::Histogram;
  return SeriesView{sink.Bytes(run.labelName, run.labelNameLen), sink.Bytes(s.labelValue, s.labelValueLen), s,
                    histogram ? sink.Bounds(run) : std::span<const double>(),
                    histogram ? sink.Counts(s) : std::span<const uint64_t>()};
}

size_t labelPairSize(std::string_view name, std::string_view value) {
  return lengthField(name.size()) + lengthField(value.size());
}

size_t histogramSize(const SeriesView& v) {
  size_t size = uintField(v.s.count) + kDoubleField;
  // Each bucket is a message of its own, holding a count and a bound. For a count of 5 that is 2 +
  // 9 = 11 bytes of content, and 13 with its tag and length.
  for (uint64_t c : v.counts) size += lengthField(uintField(c) + kDoubleField);
  return size;
}

// The parts of a Metric: its first label, its value, and (below) any further
// labels.
size_t firstLabelSize(const SeriesView& v) {
  // A series without a label writes no label pair at all, so it must count as 0 here, just as
  // putFirstLabel() returns early.
  return v.labelName.empty() ? 0 : lengthField(labelPairSize(v.labelName, v.labelValue));
}

size_t valueSize(MetricType type, const SeriesView& v) {
  // Types other than histogram wrap a single double: 9 bytes of content, 11 with tag and length.
  return lengthField(type == MetricType::Histogram ? histogramSize(v) : kDoubleField);
}

void putFirstLabel(std::string& out, const SeriesView& v) {
  if (v.labelName.empty()) return;
  putLength(out, 1, labelPairSize(v.labelName, v.labelValue));
  putString(out, 1, v.labelName);
  putString(out, 2, v.labelValue);
}

void putValue(std::string& out, MetricType type, const SeriesView& v) {
  if (type != MetricType::Histogram) {
    // The value sits in a small message whose field number depends on the type, while the double
    // inside is field 1 in each case.
    putLength(out, valueField(type), kDoubleField);
    putDouble(out, 1, v.s.value);
    return;
  }
  putLength(out, valueField(type), histogramSize(v));
  putUint(out, 1, v.s.count);
  putDouble(out, 2, v.s.value);
  for (size_t i = 0; i < v.counts.size(); ++i) {
    putLength(out, 3, uintField(v.counts[i]) + kDoubleField);
    putUint(out, 1, v.counts[i]);
    // Counts() and Bounds() both span the run's boundCount entries, so one index serves both.
    putDouble(out, 2, v.bounds[i]);
  }
}

// A series with labels after the first (s.moreValues, which the gather has
// checked against its run) takes these out-of-line paths, entered by a tail
// call: the one-label path below keeps the code, and the cost, it had before
// runs had more labels.
[[gnu::noinline]] size_t manyLabelsMetricSize(const MetricSink& sink, MetricType type, const SeriesView& v) {
  const auto& run = sink.Runs()[v.s.run];
  size_t size = firstLabelSize(v);
  // Starts at 1 because firstLabelSize() has already counted label 0.
  for (uint32_t i = 1; i < run.labelCount; ++i)
    size += lengthField(labelPairSize(sink.LabelName(run, i), sink.LabelValue(v.s, i)));
  return size + valueSize(type, v);
}

[[gnu::noinline]] void putManyLabelsMetric(std::string& out, const MetricSink& sink, MetricType type,
                                           const SeriesView& v) {
  const auto& run = sink.Runs()[v.s.run];
  putFirstLabel(out, v);
  for (uint32_t i = 1; i < run.labelCount; ++i) {
    const std::string_view name = sink.LabelName(run, i), value = sink.LabelValue(v.s, i);
    putLength(out, 1, labelPairSize(name, value));
    putString(out, 1, name);
    putString(out, 2, value);
  }
  putValue(out, type, v);
}

size_t metricSize(const MetricSink& sink, MetricType type, const SeriesView& v) {
  // The same test as in putMetric(): both must choose the same path, or the announced length would
  // not fit the bytes that follow.
  if (v.s.moreValues != 0) return manyLabelsMetricSize(sink, type, v);
  return firstLabelSize(v) + valueSize(type, v);
}

void putMetric(std::string& out, const MetricSink& sink, MetricType type, const SeriesView& v) {
  if (v.s.moreValues != 0) return putManyLabelsMetric(out, sink, type, v);
  putFirstLabel(out, v);
  putValue(out, type, v);
}

// ---- text ----

const char* enumName(MetricType type) {
  switch (type) {
    case MetricType::Counter: return "COUNTER";
    case MetricType::Gauge: return "GAUGE";
    case MetricType::Summary: return "SUMMARY";
    case MetricType::Histogram: return "HISTOGRAM";
    case MetricType::Untyped: break;
  }
  return "UNTYPED";
}

// The classic protobuf text layout: nested messages in angle brackets,
// either one field per indented line or every field on one line, each
// followed by a blank.
class TextWriter {
 public:
  TextWriter(std::string& out, bool multiline) : out_(out), multiline_(multiline) {}

  void String(std::string_view key, std::string_view value) {
    // The parameter hides the method of the same name, hence the explicit this.
    this->key(key);
    quote(value);
    endField();
  }
  // For enum values, which protobuf text writes without quotes.
  void Word(std::string_view key, std::string_view word) {
    this->key(key);
    out_ += word;
    endField();
  }
  void Double(std::string_view key, double v) {
    this->key(key);
    AppendProtoTextFloat(out_, v);
    endField();
  }
  void Uint(std::string_view key, uint64_t v) {
    this->key(key);
    AppendUint(out_, v);
    endField();
  }
  void Open(std::string_view key) {
    this->key(key);
    out_ += '<';
    if (multiline_) out_ += '\n';
    // Raised only after the key is written, so the key keeps the outer indent and the fields
    // inside get two more blanks.
    ++depth_;
  }
  void Close() {
    // Lowered before the indent, so the closing bracket lines up with the key that opened it.
    --depth_;
    if (multiline_) out_.append(2 * depth_, ' ');
    out_ += '>';
    endField();
  }

 private:
  void key(std::string_view k) {
    if (multiline_) out_.append(2 * depth_, ' ');
    out_ += k;
    out_ += multiline_ ? ": " : ":";
  }
  void endField() { out_ += multiline_ ? '\n' : ' '; }
  // Byte by byte: everything outside printable ASCII becomes an octal escape.
  void quote(std::string_view s) {
    out_ += '"';
    // Unsigned, so bytes from 0x80 up compare as 128 to 255 and not as negative numbers.
    for (unsigned char c : s) {
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default:
          if (c < 0x20 || c >= 0x7f) {
            // Room for the backslash, three octal digits and the terminator; the largest byte,
            // 0xFF, gives \377.
            char buf[5];
            // Padded to three digits so that a digit following in the text can't be read as part
            // of the escape: byte 1 before "7" becomes \0017.
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out_ += buf;
          } else {
            out_ += static_cast<char>(c);
          }
      }
    }
    out_ += '"';
  }

  std::string& out_;
  const bool multiline_;
  size_t depth_ = 0;
};

// The field names that belong to the numbers in valueField(); a new type needs an entry in both.
const char* valueKey(MetricType type) {
  switch (type) {
    case MetricType::Gauge: return "gauge";
    case MetricType::Counter: return "counter";
    case MetricType::Summary: return "summary";
    case MetricType::Histogram: return "histogram";
    case MetricType::Untyped: break;
  }
  return "untyped";
}

}  // namespace

void EncodeProtoDelimited(const GatherResult& result, std::string& out, PieceSink* pieces) {
  const MetricSink& sink = result.Sink();
  for (const auto& family : result.Families()) {
    // The length of the whole family, needed before its first byte. A gauge "up" with empty help
    // and one series without labels takes 4 + 2 + 2 bytes, plus 13 for the series: 21.
    size_t size = lengthField(family.name.size()) + lengthField(family.help.size()) +
                  uintField(static_cast<uint64_t>(family.type));
    for (uint32_t index : family.series) size += lengthField(metricSize(sink, family.type, view(sink, index)));
    putVarint(out, size);
    putString(out, 1, family.name);
    putString(out, 2, family.help);
    putUint(out, 3, static_cast<uint64_t>(family.type));
    for (uint32_t index : family.series) {
      const SeriesView v = view(sink, index);
      // Measured again rather than remembered from the sum above, which saves a list of sizes per
      // family.
      putLength(out, 4, metricSize(sink, family.type, v));
      putMetric(out, sink, family.type, v);
      // Between two series `out` can be given away even in the middle of a family, since its
      // length is already written and nothing before this point is patched later.
      HandOver(pieces, out);
    }
  }
  HandOver(pieces, out, 1);
}

void EncodeProtoText(const GatherResult& result, std::string& out, bool multiline, PieceSink* pieces) {
  const MetricSink& sink = result.Sink();
  for (const auto& family : result.Families()) {
    // A fresh writer per family starts at depth 0; the text itself goes on in the same `out`.
    TextWriter w(out, multiline);
    w.String("name", family.name);
    w.String("help", family.help);
    w.Word("type", enumName(family.type));
    for (uint32_t index : family.series) {
      const SeriesView v = view(sink, index);
      w.Open("metric");
      const auto& run = sink.Runs()[v.s.run];
      // Covers the first label as well as further ones, and writes no label block when the count
      // is 0.
      for (uint32_t i = 0; i < run.labelCount; ++i) {
        w.Open("label");
        w.String("name", sink.LabelName(run, i));
        w.String("value", sink.LabelValue(v.s, i));
        w.Close();
      }
      w.Open(valueKey(family.type));
      if (family.type == MetricType::Histogram) {
        w.Uint("sample_count", v.s.count);
        w.Double("sample_sum", v.s.value);
        for (size_t i = 0; i < v.counts.size(); ++i) {
          w.Open("bucket");
          w.Uint("cumulative_count", v.counts[i]);
          w.Double("upper_bound", v.bounds[i]);
          w.Close();
        }
      } else {
        w.Double("value", v.s.value);
      }
      // Closes the value block; the next call closes the metric around it.
      w.Close();
      w.Close();
      HandOver(pieces, out);
    }
    // Ends the family's single line in compact form; in multiline form the last field has already
    // ended its line, so this leaves an empty one between families.
    out += '\n';
  }
  HandOver(pieces, out, 1);
}

}  // namespace prom
