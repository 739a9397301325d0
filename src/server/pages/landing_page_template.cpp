/*
 * Renders the landing page from a small template language with three actions: a field, a range
 * over the links, and end. RenderTemplate first has Parser turn the text into a tree of Node
 * values, then has Executor walk that tree and append to one string. Syntax errors therefore
 * surface before any output, while unknown fields are found during the walk. Both kinds of error
 * carry the template's name and a line number, which the parser counts and stores in each node.
 */
#include "server/pages/landing_page_template.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace server::pages {

// Tabs show the nesting; the viewport and icon lines are indented with spaces.
const std::string_view kLandingPageTemplate =
    "\n"
    "<!DOCTYPE html>\n"
    "<html>\n"
    "<head>\n"
    "\t<meta charset=\"UTF-8\">\n"
    "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
    "    <link rel=\"icon\" type=\"image/x-icon\" href=\"/favicon.ico\">\n"
    "\t<title>{{.Name}}</title>\n"
    "\t<style>{{.CSS}}</style>\n"
    "</head>\n"
    "<body>\n"
    "\t<h1>\n"
    "\t\t{{.Name}}\n"
    "\t</h1>\n"
    "\t<ul>\n"
    "\t\t{{range .Links}}\n"
    "\t\t\t<li>\n"
    "\t\t\t\t<a href=\"{{.Address}}\">\n"
    "\t\t\t\t\t{{.Text}}\n"
    "\t\t\t\t</a>\n"
    "\t\t\t</li>\n"
    "\t\t{{end}}\n"
    "\t</ul>\n"
    "\t<p class=\"version\">\n"
    "\t\tVersion: {{.Version}}\n"
    "\t</p>\n"
    "</body>\n"
    "</html>\n";

namespace {

// The tree owns copies of its text, so it does not depend on the template string once parsed.
struct Node {
  enum class Kind { Text, Field, Range } kind;
  std::string text;  // literal text, or the field name
  int line = 0;
  std::vector<Node> body;  // of a Range
};

// The value "." stands for: the page data, or one link inside a range.
struct Dot {
  // At most one of the two is set, and which one decides what fields can be looked up.
  const LandingPageConfig* page = nullptr;
  const LandingPageLinks* link = nullptr;
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

bool IsIdentifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// ".Name" -> "Name"; nullopt for anything else.
std::optional<std::string_view> FieldName(std::string_view s) {
  // The size check also rejects a lone ".", and chained names such as ".A.B" fail because a dot is
  // not an identifier character.
  if (s.size() < 2 || s[0] != '.' || !IsIdentifier(s.substr(1))) return std::nullopt;
  return s.substr(1);
}

// One pass over the text, alternating between literal text and the action that follows it. A
// Parser serves one Parse call, since line_ is not reset.
class Parser {
 public:
  explicit Parser(std::string_view name) : name_(name) {}

  utils::Result<std::vector<Node>> Parse(std::string_view text) {
    std::vector<Node> root;
    // Nodes are added to the last list. The pointers stay valid because an outer list does not
    // grow while one of its ranges is open, so its elements are not moved.
    std::vector<std::vector<Node>*> open{&root};  // innermost list last
    size_t pos = 0;
    while (pos < text.size()) {
      size_t start = text.find("{{", pos);
      std::string_view literal =
          text.substr(pos, start == std::string_view::npos ? std::string_view::npos : start - pos);
      // Stored before the newlines of this literal are counted, so a text node carries the line it
      // starts on.
      if (!literal.empty()) open.back()->push_back({Node::Kind::Text, std::string(literal), line_, {}});
      line_ += static_cast<int>(std::count(literal.begin(), literal.end(), '\n'));
      // No further action: the literal just added was the rest of the text.
      if (start == std::string_view::npos) break;
      size_t end = text.find("}}", start + 2);
      if (end == std::string_view::npos) return Fail("unclosed action");
      std::string_view raw = text.substr(start + 2, end - start - 2);
      std::string_view action = Trim(raw);
      if (action == "end") {
        // The root list is not closed by an end; popping it would leave open.back() without an
        // element.
        if (open.size() == 1) return Fail("unexpected {{end}}");
        open.pop_back();
      } else if (action.substr(0, 6) == "range ") {
        auto field = FieldName(Trim(action.substr(6)));
        if (!field) return Fail(fmt::format("unexpected \"{}\" in range", Trim(action.substr(6))));
        open.back()->push_back({Node::Kind::Range, std::string(*field), line_, {}});
        // Later nodes go into this range's body until its end pops the list.
        open.push_back(&open.back()->back().body);
      } else if (auto field = FieldName(action)) {
        open.back()->push_back({Node::Kind::Field, std::string(*field), line_, {}});
      } else if (action.empty()) {
        return Fail("missing value for command");
      } else if (IsIdentifier(action)) {
        return Fail(fmt::format("function \"{}\" not defined", action));
      } else {
        return Fail(fmt::format("unexpected \"{}\" in command", action));
      }
      line_ += static_cast<int>(std::count(raw.begin(), raw.end(), '\n'));
      pos = end + 2;
    }
    // Some range is still waiting for its end.
    if (open.size() > 1) return Fail("unexpected EOF");
    return root;
  }

 private:
  utils::Error Fail(std::string_view what) const {
    return utils::Error(fmt::format("template: {}:{}: {}", name_, line_, what));
  }

  std::string_view name_;
  int line_ = 1;
};

// Walks the parsed tree with a current Dot. Emit calls itself for a range body and stops at the
// first error, and Run then drops the partial output.
class Executor {
 public:
  explicit Executor(std::string_view name) : name_(name) {}

  utils::Result<std::string> Run(const std::vector<Node>& nodes, const Dot& dot) const {
    std::string out;
    if (utils::Error err = Emit(nodes, dot, out)) return err;
    return out;
  }

 private:
  // Appends the text of `nodes` to `out`; a range appends its body once per link.
  utils::Error Emit(const std::vector<Node>& nodes, const Dot& dot, std::string& out) const {
    for (const Node& n : nodes) {
      switch (n.kind) {
        case Node::Kind::Text: out += n.text; break;
        case Node::Kind::Field: {
          std::optional<std::string_view> value = Text(dot, n.text);
          if (!value) return Fail(n, CantEvaluate(dot, n.text));
          out += *value;
          break;
        }
        case Node::Kind::Range: {
          // Links of the page is the one list that can be iterated. Inside a range dot.page is
          // null, so a nested range ends in an error here. A known field is reported with its
          // value, an unknown one by its name.
          if (dot.page == nullptr || n.text != "Links") {
            std::optional<std::string_view> value = Text(dot, n.text);
            if (!value) return Fail(n, CantEvaluate(dot, n.text));
            return Fail(n, fmt::format("range can't iterate over {}", *value));
          }
          // With no links the body is not run, so an unknown field inside it goes unreported. The
          // new Dot has no page, which means that {{.Name}} fails within a range.
          for (const LandingPageLinks& link : dot.page->Links)
            if (utils::Error err = Emit(n.body, Dot{nullptr, &link}, out)) return err;
          break;
        }
      }
    }
    return {};
  }

  // Returns views into the caller's data without copying. An empty string is still a value;
  // nullopt means that the field does not exist on this dot or, for Links, is not text.
  static std::optional<std::string_view> Text(const Dot& dot, std::string_view field) {
    if (dot.page) {
      if (field == "CSS") return dot.page->CSS;
      if (field == "Name") return dot.page->Name;
      if (field == "Version") return dot.page->Version;
    } else if (dot.link) {
      if (field == "Address") return dot.link->Address;
      if (field == "Text") return dot.link->Text;
    }
    return std::nullopt;
  }

  static std::string CantEvaluate(const Dot& dot, std::string_view field) {
    // Links does exist on the page, so it gets its own message when used as a plain field.
    if (dot.page && field == "Links") return "can't print a list of links";
    return fmt::format("can't evaluate field {} in type {}", field,
                       dot.page ? "server.LandingPageConfig" : "server.LandingPageLinks");
  }

  utils::Error Fail(const Node& n, std::string_view what) const {
    return utils::Error(
        fmt::format("template: {}:{}: executing \"{}\" at <.{}>: {}", name_, n.line, name_, n.text, what));
  }

  std::string_view name_;
};

}  // namespace

// The name appears just in error messages. Values are inserted unescaped, so data must already be
// fit for the HTML or CSS around it.
utils::Result<std::string> RenderTemplate(std::string_view name, std::string_view text, const LandingPageConfig& data) {
  utils::Result<std::vector<Node>> nodes = Parser(name).Parse(text);
  if (!nodes) return nodes.error();
  return Executor(name).Run(*nodes, Dot{&data, nullptr});
}

}  // namespace server::pages
