#include "utils/yaml/tree.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <istream>
#include <streambuf>

namespace utils::yaml {

namespace {

// Reads the caller's text in place: the configuration is already in memory,
// and a string stream would copy it.
class ViewBuffer : public std::streambuf {
 public:
  explicit ViewBuffer(std::string_view text) {
    // The get area is only ever read; streambuf just wants it mutable.
    char* begin = const_cast<char*>(text.data());
    setg(begin, begin, begin + text.size());
  }
};

}  // namespace

class TreeBuilder : public YAML::EventHandler {
 public:
  explicit TreeBuilder(Tree& tree) : tree_(tree) { tree_.tags_.assign(1, std::string()); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override { add(mark, Node::Kind::Null, "", anchor); }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    // The parser refuses an anchor it does not know before this is called.
    if (anchor >= anchors_.size()) throw YAML::ParserException(mark, "unknown anchor");
    place(anchors_[anchor]);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    Node::Data& d = add(mark, Node::Kind::Scalar, tag, anchor);
    d.first = static_cast<uint32_t>(tree_.text_.size());
    d.length = static_cast<uint32_t>(value.size());
    tree_.text_ += value;
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(mark, Node::Kind::Sequence, tag, anchor);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(mark, Node::Kind::Map, tag, anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Open {
    uint32_t node;
    size_t firstPending;
  };

  Node::Data& add(const YAML::Mark& mark, Node::Kind kind, std::string_view tag, YAML::anchor_t anchor) {
    const auto index = static_cast<uint32_t>(tree_.nodes_.size());
    Node::Data& d = tree_.nodes_.emplace_back();
    d.kind = kind;
    d.line = mark.line < 0 ? 0 : static_cast<uint32_t>(mark.line) + 1;
    d.tag = intern(tag);
    // Registered before its children, as an alias inside the anchor's own
    // value names the node being built.
    if (anchor != YAML::NullAnchor) {
      if (anchors_.size() <= anchor) anchors_.resize(anchor + 1);
      anchors_[anchor] = index;
    }
    place(index);
    return d;
  }

  // A node goes to the open container, or is the document.
  void place(uint32_t index) {
    if (open_.empty())
      tree_.root_ = index;
    else
      pending_.push_back(index);
  }

  void open(const YAML::Mark& mark, Node::Kind kind, std::string_view tag, YAML::anchor_t anchor) {
    add(mark, kind, tag, anchor);
    open_.push_back({static_cast<uint32_t>(tree_.nodes_.size() - 1), pending_.size()});
  }

  // Nested containers close first, so a container's children land side by
  // side once it closes.
  void close() {
    const Open o = open_.back();
    open_.pop_back();
    Node::Data& d = tree_.nodes_[o.node];
    d.first = static_cast<uint32_t>(tree_.children_.size());
    d.childCount = static_cast<uint32_t>(pending_.size() - o.firstPending);
    tree_.children_.insert(tree_.children_.end(), pending_.begin() + static_cast<std::ptrdiff_t>(o.firstPending),
                           pending_.end());
    pending_.resize(o.firstPending);
  }

  // A handful of distinct tags in a whole configuration.
  uint32_t intern(std::string_view tag) {
    auto& tags = tree_.tags_;
    auto found = std::find(tags.begin(), tags.end(), tag);
    if (found != tags.end()) return static_cast<uint32_t>(found - tags.begin());
    tags.emplace_back(tag);
    return static_cast<uint32_t>(tags.size() - 1);
  }

  Tree& tree_;
  std::vector<uint32_t> anchors_;
  std::vector<Open> open_;
  std::vector<uint32_t> pending_;
};

bool Tree::Parse(std::string_view text) {
  ViewBuffer buffer(text);
  std::istream input(&buffer);
  YAML::Parser parser(input);
  TreeBuilder builder(*this);
  return parser.HandleNextDocument(builder);
}

}  // namespace utils::yaml
