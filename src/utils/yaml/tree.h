#pragma once
// The first document of a YAML stream as a compact tree, for the decoder to
// walk. The library's own node tree costs some 300 bytes a node in small
// allocations; at 10,000 servers that tree was tens of megabytes, the
// largest thing the process ever held. Here a node is a few indices into
// three flat arrays: nodes, their children, and the scalars' text.
//
// Aliases are the node they name (an anchor's node is shared, not copied),
// so a merge through an alias reads what the anchor holds; an anchor used
// inside its own value gives a cycle, which readers bound themselves.
//
// Not thread-safe while parsing; a parsed tree may be read from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace utils::yaml {

class Tree;

// A node of a Tree; valid as long as the tree.
class Node {
 public:
  bool IsNull() const { return data().kind == Kind::Null; }
  bool IsScalar() const { return data().kind == Kind::Scalar; }
  bool IsSequence() const { return data().kind == Kind::Sequence; }
  bool IsMap() const { return data().kind == Kind::Map; }

  // "?" for a plain scalar, "!" for a quoted or block one, else the tag as
  // resolved ("tag:yaml.org,2002:str" for !!str); empty for null.
  std::string_view Tag() const;
  std::string_view Scalar() const;
  int Line() const { return static_cast<int>(data().line); }  // from 1

  // Sequence items, in order.
  size_t size() const { return data().childCount; }
  Node operator[](size_t i) const { return Child(i); }

  // A map's entries, in order, duplicates included.
  size_t EntryCount() const { return data().childCount / 2; }
  Node Key(size_t i) const { return Child(2 * i); }
  Node Value(size_t i) const { return Child(2 * i + 1); }

 private:
  friend class Tree;
  friend class TreeBuilder;
  enum class Kind : uint8_t { Null, Scalar, Sequence, Map };
  struct Data {
    Kind kind = Kind::Null;
    uint32_t line = 0;
    uint32_t tag = 0;    // into Tree::tags_
    uint32_t first = 0;  // text offset (scalar) or first child (container)
    uint32_t length = 0;  // text length (scalar)
    uint32_t childCount = 0;
  };

  Node(const Tree* tree, uint32_t index) : tree_(tree), index_(index) {}
  const Data& data() const;
  // A sequence's items; a map's keys and values, alternating.
  Node Child(size_t i) const;

  const Tree* tree_;
  uint32_t index_;
};

class Tree {
 public:
  // Parses the first document of `text`. False when the stream holds no
  // document (empty, blanks, comments). A syntax error throws the library's
  // exception, with its mark.
  bool Parse(std::string_view text);

  // The document's top node; Parse must have returned true.
  Node Root() const { return Node(this, root_); }

 private:
  friend class Node;
  friend class TreeBuilder;

  std::vector<Node::Data> nodes_;
  std::vector<uint32_t> children_;
  std::string text_;
  std::vector<std::string> tags_;
  uint32_t root_ = 0;
};

inline const Node::Data& Node::data() const { return tree_->nodes_[index_]; }
inline std::string_view Node::Tag() const { return tree_->tags_[data().tag]; }
inline std::string_view Node::Scalar() const {
  const Data& d = data();
  return IsScalar() ? std::string_view(tree_->text_).substr(d.first, d.length) : std::string_view();
}
inline Node Node::Child(size_t i) const { return Node(tree_, tree_->children_[data().first + i]); }

}  // namespace utils::yaml
