#include "utils/yaml/decode.h"

#include <fmt/format.h>
#include <yaml-cpp/exceptions.h>

#include <cmath>

#include "utils/utf8.h"
#include "utils/yaml/scalar.h"
#include "utils/yaml/tree.h"

namespace utils::yaml {
namespace {

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

// A scalar as the value rules see it: its resolved kind and its text.
struct Scalar {
  ScalarKind kind;
  std::string_view text;
};

Scalar Read(const Node& node) {
  std::string_view tag = node.Tag();
  std::string_view text = node.Scalar();
  // "!" marks quoted and block scalars; they are text whatever they hold.
  if (tag == "!" || tag == kStrTag) return {ScalarKind::Str, text};
  return {ResolvePlain(text), text};
}

std::string_view TagName(ScalarKind kind) {
  switch (kind) {
    case ScalarKind::Null: return "!!null";
    case ScalarKind::Bool: return "!!bool";
    case ScalarKind::Int: return "!!int";
    case ScalarKind::Float: return "!!float";
    case ScalarKind::Str: return "!!str";
  }
  return "!!str";
}

// Long values are cut, at a character boundary, so an error stays one short line.
std::string Shortened(std::string_view text) {
  constexpr size_t kMax = 60;
  if (text.size() <= kMax) return std::string(text);
  size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

int LineOf(const Node& node) { return node.Line(); }

class Applier {
 public:
  std::vector<std::string> errors;

  void Apply(const Node& node, const Target& target) {
    std::visit([&](const auto& t) { Into(node, t); }, target);
  }

  void ApplyMapping(const Node& mapping, const Bindings& fields) {
    // Merge keys first, so the mapping's own keys win over merged ones.
    for (size_t i = 0; i < mapping.EntryCount(); ++i)
      if (IsMergeKey(mapping.Key(i))) Merge(mapping.Value(i), fields);
    for (size_t i = 0; i < mapping.EntryCount(); ++i) {
      const Node key = mapping.Key(i);
      if (!key.IsScalar() || IsMergeKey(key)) continue;
      for (const Binding& b : fields)
        if (b.key == key.Scalar()) Apply(mapping.Value(i), b.target);
    }
  }

  static void Reset(const Target& target) {
    struct {
      void operator()(std::string* s) const { s->clear(); }
      void operator()(std::vector<std::string>* v) const { v->clear(); }
      void operator()(int64_t* i) const { *i = 0; }
      void operator()(std::optional<int64_t>* i) const { i->reset(); }
      void operator()(bool* b) const { *b = false; }
      void operator()(Duration* d) const { *d = Duration(0); }
      void operator()(const RecordTarget& r) const {
        for (const Binding& b : r.fields()) Reset(b.target);
      }
      void operator()(const ListTarget& l) const { l.clear(); }
    } reset;
    std::visit(reset, target);
  }

 private:
  static bool IsMergeKey(const Node& key) { return key.IsScalar() && key.Tag() == "?" && key.Scalar() == "<<"; }

  // A merged mapping, or a list of them where earlier ones win. Aliases make
  // merges multiply (each anchor merging the previous one twice doubles the
  // work), so their number is bounded. Merged mappings may merge others in
  // turn, and an anchor merged into its own mapping would do so for ever:
  // the nesting is bounded too, well before the stack runs out.
  void Merge(const Node& value, const Bindings& fields) {
    constexpr size_t kMaxMerges = 10000;
    constexpr size_t kMaxMergeDepth = 100;
    if (++merges_ > kMaxMerges) {
      if (merges_ == kMaxMerges + 1)
        errors.push_back(fmt::format("line {}: document contains excessive aliasing", LineOf(value)));
      return;
    }
    if (mergeDepth_ == kMaxMergeDepth) {
      if (!mergeTooDeep_)
        errors.push_back(fmt::format("line {}: map merges nested more than {} deep", LineOf(value), kMaxMergeDepth));
      mergeTooDeep_ = true;
      return;
    }
    struct Nested {
      size_t& depth;
      explicit Nested(size_t& d) : depth(++d) {}
      ~Nested() { --depth; }
    } nested(mergeDepth_);
    if (value.IsMap()) {
      ApplyMapping(value, fields);
      return;
    }
    if (value.IsSequence()) {
      bool allMaps = true;
      for (size_t i = 0; i < value.size(); ++i) allMaps = allMaps && value[i].IsMap();
      if (allMaps) {
        for (size_t i = value.size(); i-- > 0;) ApplyMapping(value[i], fields);
        return;
      }
    }
    errors.push_back(fmt::format("line {}: map merge requires map or sequence of maps as the value", LineOf(value)));
  }

  size_t merges_ = 0;
  size_t mergeDepth_ = 0;
  bool mergeTooDeep_ = false;

  void Refuse(const Node& node, std::string_view into) {
    if (node.IsScalar()) {
      Scalar s = Read(node);
      errors.push_back(fmt::format("line {}: cannot unmarshal {} `{}` into {}", LineOf(node), TagName(s.kind),
                                   Shortened(s.text), into));
    } else {
      errors.push_back(
          fmt::format("line {}: cannot unmarshal {} into {}", LineOf(node), node.IsMap() ? "!!map" : "!!seq", into));
    }
  }

  // A float cut toward zero, when it lands inside int64.
  static std::optional<int64_t> Truncated(double value) {
    if (!std::isfinite(value)) return std::nullopt;
    double cut = std::trunc(value);
    if (cut < -9223372036854775808.0 || cut >= 9223372036854775808.0) return std::nullopt;
    return static_cast<int64_t>(cut);
  }

  static std::optional<int64_t> Number(const Scalar& s) {
    if (s.kind == ScalarKind::Int) return PlainInt(s.text);
    if (s.kind == ScalarKind::Float) return Truncated(*PlainFloat(s.text));
    return std::nullopt;
  }

  void Into(const Node& node, std::string* out) {
    if (node.IsNull()) return out->clear();
    if (!node.IsScalar()) return Refuse(node, "string");
    *out = node.Scalar();
  }

  void Into(const Node& node, std::vector<std::string>* out) {
    if (node.IsNull()) return out->clear();
    if (!node.IsSequence()) return Refuse(node, "[]string");
    out->clear();
    for (size_t i = 0; i < node.size(); ++i) {
      Node item = node[i];
      if (item.IsNull()) {
        out->emplace_back();
      } else if (item.IsScalar()) {
        out->emplace_back(item.Scalar());
      } else {
        Refuse(item, "string");
      }
    }
  }

  void Into(const Node& node, int64_t* out) {
    if (node.IsNull()) {
      *out = 0;
      return;
    }
    if (!node.IsScalar()) return Refuse(node, "int64");
    if (auto n = Number(Read(node))) {
      *out = *n;
      return;
    }
    Refuse(node, "int64");
  }

  // Written, even as null (0, as for a plain integer): set, unless refused.
  void Into(const Node& node, std::optional<int64_t>* out) {
    const size_t refusals = errors.size();
    int64_t value = out->value_or(0);
    Into(node, &value);
    if (errors.size() == refusals) *out = value;
  }

  void Into(const Node& node, bool* out) {
    if (node.IsNull()) {
      *out = false;
      return;
    }
    if (node.IsScalar()) {
      Scalar s = Read(node);
      if (s.kind == ScalarKind::Bool) {
        *out = *PlainBool(s.text);
        return;
      }
    }
    Refuse(node, "bool");
  }

  void Into(const Node& node, Duration* out) {
    if (node.IsNull()) {
      *out = Duration(0);
      return;
    }
    if (!node.IsScalar()) return Refuse(node, "duration");
    Scalar s = Read(node);
    if (s.kind == ScalarKind::Str) {
      if (auto d = ParseDuration(s.text)) {
        *out = *d;
        return;
      }
    } else if (auto n = Number(s)) {
      *out = Duration(*n);
      return;
    }
    Refuse(node, "duration");
  }

  void Into(const Node& node, const RecordTarget& record) {
    if (node.IsNull()) return Reset(record);
    if (!node.IsMap()) return Refuse(node, record.typeName);
    ApplyMapping(node, record.fields());
  }

  // A fresh entry starts from zero, except that records which exist only
  // when written must not be brought into being by the zeroing.
  static void ResetFresh(const Target& target) {
    const auto* record = std::get_if<RecordTarget>(&target);
    if (record && record->absent) return record->absent();
    Reset(target);
  }

  void Into(const Node& node, const ListTarget& list) {
    if (node.IsNull()) return list.clear();
    if (!node.IsSequence()) return Refuse(node, "[]" + list.typeName);
    list.clear();
    for (size_t i = 0; i < node.size(); ++i) {
      Node item = node[i];
      Bindings fields = list.append();
      for (const Binding& b : fields) ResetFresh(b.target);
      if (item.IsNull()) continue;
      if (!item.IsMap()) {
        Refuse(item, list.typeName);
        list.dropLast();
        continue;
      }
      ApplyMapping(item, fields);
    }
  }
};

// The first line holding a byte that isn't part of well-formed UTF-8.
std::optional<int> FirstBadUtf8Line(std::string_view text) {
  int line = 1;
  while (true) {
    size_t end = text.find('\n');
    if (!ValidUtf8(text.substr(0, end))) return line;
    if (end == std::string_view::npos) return std::nullopt;
    text.remove_prefix(end + 1);
    ++line;
  }
}

Error SyntaxError(const YAML::Exception& e) {
  if (e.mark.is_null()) return Error("yaml: " + e.msg);
  return Error(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
}

}  // namespace

Error Decode(std::string_view text, const RecordTarget& root, WhenEmpty whenEmpty) {
  if (auto line = FirstBadUtf8Line(text)) return Error(fmt::format("yaml: line {}: invalid UTF-8", *line));

  Tree tree;
  try {
    // A lone "---" is a document (null), not an empty stream.
    if (!tree.Parse(text)) return whenEmpty == WhenEmpty::Eof ? Error("EOF") : Error();
  } catch (const YAML::Exception& e) {
    return SyntaxError(e);
  }
  const Node document = tree.Root();

  if (document.IsNull()) return {};
  Applier applier;
  if (document.IsMap()) {
    applier.ApplyMapping(document, root.fields());
  } else {
    applier.Apply(document, root);
  }
  if (applier.errors.empty()) return {};
  std::string joined;
  for (const std::string& e : applier.errors) joined += (joined.empty() ? "" : "; ") + e;
  return Error("yaml: " + joined);
}

}  // namespace utils::yaml
