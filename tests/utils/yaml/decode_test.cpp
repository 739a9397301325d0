/*
 * Decodes small YAML texts into a test record and compares the whole record, and the error text,
 * with what is expected. The *Fields functions tie YAML keys to struct fields, DecodeInto passes
 * those bindings to yaml::Decode, and the tables pair a document with a function that turns a
 * default record into the expected one. Three outcomes are kept apart: a clean decode, a type
 * mismatch that skips one value while the rest apply, and a broken document that leaves the record
 * untouched. Later tests cover aliases, the bound on merges and streams that hold no document.
 */
#include "utils/yaml/decode.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>

using namespace std::chrono_literals;
namespace yaml = utils::yaml;

namespace {

// Its defaults are neither empty nor zero, so a test can tell a record started from defaults
// ("da", 7) from one reset by a null ("", 0).
struct Inner {
  std::string a = "da";
  int64_t n = 7;
  bool operator==(const Inner&) const = default;
};

struct Item {
  std::string name;
  int64_t port = 0;
  bool on = false;
  std::optional<Inner> opt = std::nullopt;
  bool operator==(const Item&) const = default;
};

// Defaults everywhere, so a reset to zero shows.
struct Rec {
  std::string text = "default";
  int64_t number = 42;
  bool flag = true;
  utils::Duration wait = 5s;
  Inner inner;
  std::vector<Item> items;
  // One entry by default, so a list that was extended instead of replaced would show up in the
  // comparison.
  std::vector<std::string> names = {"default"};
  std::optional<Inner> maybe;
  bool operator==(const Rec&) const = default;
};

// GoogleTest finds this by argument-dependent lookup when a comparison of two records fails, so it
// has to stay in the namespace of Rec. Without it the failure message would show raw bytes.
void PrintTo(const Rec& r, std::ostream* os) {
  *os << "{text=" << r.text << " number=" << r.number << " flag=" << r.flag << " wait=" << r.wait.count()
      << "ns inner={" << r.inner.a << "," << r.inner.n << "} items=[";
  for (const Item& i : r.items)
    *os << "{" << i.name << "," << i.port << "," << i.on << "," << (i.opt ? i.opt->a : "(none)") << "}";
  *os << "] names=[";
  // The quotes make an empty entry visible in the output.
  for (const std::string& n : r.names) *os << "'" << n << "'";
  *os << "] maybe=";
  // An unset optional prints nothing after the equals sign, while one reset to zero prints "{,0}".
  if (r.maybe) *os << "{" << r.maybe->a << "," << r.maybe->n << "}";
  *os << "}";
}

// The bindings hold addresses of the fields, so they are good only while this Inner stays alive
// and in place. The other two functions follow the same rule.
yaml::Bindings InnerFields(Inner& i) { return {{"a", &i.a}, {"n", &i.n}}; }
yaml::Bindings ItemFields(Item& i) {
  // The type name given here is the one that error messages show, as in "into test.Inner".
  return {{"name", &i.name}, {"port", &i.port}, {"on", &i.on}, yaml::Optional("opt", "test.Inner", i.opt, InnerFields)};
}
// Scalars and lists of text are bound by address alone. Nested records, lists of records and
// optional records also need a type name and the function that binds their own fields.
yaml::Bindings RecFields(Rec& r) {
  return {{"text", &r.text},
          {"number", &r.number},
          {"flag", &r.flag},
          {"wait", &r.wait},
          yaml::Record("inner", "test.Inner", r.inner, InnerFields),
          yaml::List("items", "test.Item", r.items, ItemFields),
          {"names", &r.names},
          yaml::Optional("maybe", "test.Inner", r.maybe, InnerFields)};
}

// Returns an empty error on success. The record is captured by reference, so fields that the
// document doesn't name keep what the caller put there.
utils::Error DecodeInto(Rec& r, std::string_view text, yaml::WhenEmpty whenEmpty = yaml::WhenEmpty::NothingSet) {
  return yaml::Decode(text, yaml::RecordTarget{"test.Rec", [&r] { return RecFields(r); }}, whenEmpty);
}

// A document and how it changes a record of defaults.
struct Case {
  const char* doc;
  // Applied to a fresh Rec to build the expected result. An empty function therefore says that the
  // document must leave all defaults as they are.
  std::function<void(Rec&)> change;
};

}  // namespace

TEST(YamlDecode, AppliesEachValueRule) {
  const Case cases[] = {
      // Text is taken exactly as written, whatever it looks like.
      {"text: 5", [](Rec& r) { r.text = "5"; }},
      {"text: yes", [](Rec& r) { r.text = "yes"; }},
      {"text: 1.50", [](Rec& r) { r.text = "1.50"; }},
      {"text: '007'", [](Rec& r) { r.text = "007"; }},
      {"text: \"a\\tb\"", [](Rec& r) { r.text = "a\tb"; }},
      {"text: |\n  line\n", [](Rec& r) { r.text = "line\n"; }},
      {"text: 'null'", [](Rec& r) { r.text = "null"; }},
      // Integers: any YAML integer; fractions cut toward zero.
      {"number: 9100", [](Rec& r) { r.number = 9100; }},
      {"number: 3.9", [](Rec& r) { r.number = 3; }},
      {"number: -3.9", [](Rec& r) { r.number = -3; }},
      {"number: 0x1F", [](Rec& r) { r.number = 31; }},
      {"number: 1.0e+3", [](Rec& r) { r.number = 1000; }},
      {"number: -9223372036854775808", [](Rec& r) { r.number = INT64_MIN; }},
      {"number: !!int 12", [](Rec& r) { r.number = 12; }},
      {"flag: off", [](Rec& r) { r.flag = false; }},
      // Durations: text in the duration syntax, or a bare count of nanoseconds.
      {"wait: 30s", [](Rec& r) { r.wait = 30s; }},
      {"wait: \"1h\"", [](Rec& r) { r.wait = 1h; }},
      {"wait: -1m", [](Rec& r) { r.wait = -1min; }},
      {"wait: 3600", [](Rec& r) { r.wait = 3600ns; }},
      {"wait: 1.9", [](Rec& r) { r.wait = 1ns; }},
      {"wait: '0'", [](Rec& r) { r.wait = 0ns; }},
      // No value and the null words reset to zero, also over defaults.
      {"text:", [](Rec& r) { r.text = ""; }},
      {"text: ~", [](Rec& r) { r.text = ""; }},
      {"number: null", [](Rec& r) { r.number = 0; }},
      {"flag: Null", [](Rec& r) { r.flag = false; }},
      {"wait: NULL", [](Rec& r) { r.wait = 0ns; }},
      {"inner:",
       [](Rec& r) {
         // A null reaches into the nested record and zeroes its fields. It doesn't bring back
         // Inner's own defaults "da" and 7.
         r.inner = {"", 0};
       }},
      {"items: ~", [](Rec&) {}},
      {"names:", [](Rec& r) { r.names.clear(); }},
      {"maybe: ~",
       [](Rec& r) {
         // Written as null, the optional record exists but is zeroed. With the key absent it stays
         // unset, and with "{}" it holds Inner's defaults.
         r.maybe = Inner{"", 0};
       }},
      // A nested record keeps the fields it doesn't name.
      {"inner: {n: 3}", [](Rec& r) { r.inner.n = 3; }},
      // List entries start from zero; null entries stay zero.
      {"items:\n- name: a\n  port: 25\n  on: Y\n- ~\n",
       [](Rec& r) {
         // The null entry still takes a place in the list, so two items come out.
         r.items = {{"a", 25, true}, {}};
       }},
      // The last of repeated keys wins, and a list is replaced, not extended.
      {"items: [{name: a}, {name: b}]\nitems: [{name: c}]",
       [](Rec& r) {
         r.items = {{"c", 0, false}};
       }},
      // A list of text: each entry as written, a null entry empty, the list replaced.
      {"names: [.Junk, 5, yes, '', ~, \"[Gmail]/Spam\"]",
       [](Rec& r) { r.names = {".Junk", "5", "yes", "", "", "[Gmail]/Spam"}; }},
      {"names:\n- a\nnames: []", [](Rec& r) { r.names.clear(); }},
      // A record that exists only when written starts from its defaults.
      {"maybe: {n: 3}",
       [](Rec& r) {
         r.maybe = Inner{"da", 3};
       }},
      {"maybe: {}", [](Rec& r) { r.maybe = Inner{}; }},
      {"items: [{opt: {a: x}}, {name: b}]",
       [](Rec& r) {
         // Only `a` is written, so `n` keeps Inner's default of 7. The second entry never mentions
         // `opt` and has none.
         r.items = {{"", 0, false, Inner{"x", 7}}, {"b", 0, false, {}}};
       }},
      // Merge keys: the entry's own keys win over merged ones.
      {"base: &b {name: m, port: 1}\nitems:\n- <<: *b\n  port: 2\n",
       [](Rec& r) {
         // The name "m" comes from the merged map, and port 2 beats the merged 1. The key "base"
         // is bound to nothing, yet its anchor can still be used.
         r.items = {{"m", 2, false}};
       }},
      {"inner:\n  <<: [{a: first}, {a: second, n: 9}]\n",
       [](Rec& r) {
         // Among several merged maps the earlier one wins: `a` is "first", and `n` comes from the
         // second map because the first has none.
         r.inner = {"first", 9};
       }},
      // Unknown keys anywhere, and keys in another letter case, are passed over.
      {"other: 1\nnested: {x: [1, 2]}\ninner: {zzz: 1}\nText: x\nNUMBER: 1", [](Rec&) {}},
      // A null or scalar-free document changes nothing; only the first document counts.
      {"---\n", [](Rec&) {}},
      {"~", [](Rec&) {}},
      {"number: 1\n---\nnumber: 2\n---\n: : ][\n", [](Rec& r) { r.number = 1; }},
      {"\xEF\xBB\xBFnumber: 8", [](Rec& r) { r.number = 8; }},
      {"text: \"gr\\u00fc\\u00DF\"", [](Rec& r) { r.text = "gr\xC3\xBC\xC3\x9F"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    // Both start from the same defaults, so the comparison also catches a change to a field that
    // the document never named.
    Rec got, want;
    c.change(want);
    utils::Error err = DecodeInto(got, c.doc);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(got, want);
  }
}

TEST(YamlDecode, ReadsEveryYaml11Boolean) {
  for (const char* word : {"true", "True", "TRUE", "yes", "Yes", "YES", "y", "Y", "on", "On", "ON"}) {
    SCOPED_TRACE(word);
    Rec got;
    // The default is true, so without this line a word that was silently ignored would still pass.
    got.flag = false;
    EXPECT_FALSE(DecodeInto(got, std::string("flag: ") + word));
    EXPECT_TRUE(got.flag);
  }
  for (const char* word : {"false", "False", "FALSE", "no", "No", "NO", "n", "N", "off", "Off", "OFF"}) {
    SCOPED_TRACE(word);
    Rec got;
    // This looks at the returned error, not at the flag: false means the word was accepted.
    EXPECT_FALSE(DecodeInto(got, std::string("flag: ") + word));
    EXPECT_FALSE(got.flag);
  }
}

TEST(YamlDecode, WrongTypesAreReportedWhileOtherKeysApply) {
  struct ErrorCase {
    const char* doc;
    // The complete message: mismatches are joined with "; " in document order, and each carries
    // the line of the offending value, not of its parent key.
    const char* error;
    std::function<void(Rec&)> change;
  } cases[] = {
      {"number: '8080'\ntext: x", "yaml: line 1: cannot unmarshal !!str `8080` into int64",
       [](Rec& r) { r.text = "x"; }},
      {"text: x\nflag: 1", "yaml: line 2: cannot unmarshal !!int `1` into bool", [](Rec& r) { r.text = "x"; }},
      {"flag: 'yes'", "yaml: line 1: cannot unmarshal !!str `yes` into bool", [](Rec&) {}},
      {"flag: yES", "yaml: line 1: cannot unmarshal !!str `yES` into bool", [](Rec&) {}},
      {"wait: 30x", "yaml: line 1: cannot unmarshal !!str `30x` into duration", [](Rec&) {}},
      {"wait: '30'", "yaml: line 1: cannot unmarshal !!str `30` into duration", [](Rec&) {}},
      {"wait: on", "yaml: line 1: cannot unmarshal !!bool `on` into duration", [](Rec&) {}},
      {"number: .inf", "yaml: line 1: cannot unmarshal !!float `.inf` into int64", [](Rec&) {}},
      {"number: 1.0e+30", "yaml: line 1: cannot unmarshal !!float `1.0e+30` into int64", [](Rec&) {}},
      // YAML 1.1 reads these as text, not as the numbers YAML 1.2 would see.
      {"number: 08", "yaml: line 1: cannot unmarshal !!str `08` into int64", [](Rec&) {}},
      {"number: 1e3", "yaml: line 1: cannot unmarshal !!str `1e3` into int64", [](Rec&) {}},
      {"number: 0o17", "yaml: line 1: cannot unmarshal !!str `0o17` into int64", [](Rec&) {}},
      {"number: [1]", "yaml: line 1: cannot unmarshal !!seq into int64", [](Rec&) {}},
      {"text: {a: 1}", "yaml: line 1: cannot unmarshal !!map into string", [](Rec&) {}},
      {"inner: 5\nnumber: 1", "yaml: line 1: cannot unmarshal !!int `5` into test.Inner", [](Rec& r) { r.number = 1; }},
      {"inner: {a: x, n: z}", "yaml: line 1: cannot unmarshal !!str `z` into int64", [](Rec& r) { r.inner.a = "x"; }},
      {"items: {name: a}", "yaml: line 1: cannot unmarshal !!map into []test.Item", [](Rec&) {}},
      {"names: .Junk", "yaml: line 1: cannot unmarshal !!str `.Junk` into []string", [](Rec&) {}},
      {"names:\n- a\n- [b]\n- {c: 1}\n- d\n",
       "yaml: line 3: cannot unmarshal !!seq into string; line 4: cannot unmarshal !!map into string",
       [](Rec& r) {
         // Refused entries are left out, not blanked: four written entries give two. That differs
         // from a null entry, which stays in the list as empty text.
         r.names = {"a", "d"};
       }},
      {"maybe: [1]", "yaml: line 1: cannot unmarshal !!seq into test.Inner", [](Rec&) {}},
      {"items:\n- 5\n- name: b\n  port: x\n",
       "yaml: line 2: cannot unmarshal !!int `5` into test.Item; line 4: cannot unmarshal !!str `x` into int64",
       [](Rec& r) {
         // The entry that isn't a map is dropped, but the one with a bad port is kept with its
         // name, and its port stays 0.
         r.items = {{"b", 0, false}};
       }},
      {"inner:\n  <<: 5\n", "yaml: line 2: map merge requires map or sequence of maps as the value", [](Rec&) {}},
      {"hello", "yaml: line 1: cannot unmarshal !!str `hello` into test.Rec", [](Rec&) {}},
      {"- 1", "yaml: line 1: cannot unmarshal !!seq into test.Rec", [](Rec&) {}},
      {"text: x\nnumber: abcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghij",
       "yaml: line 2: cannot unmarshal !!str `abcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghij...` into "
       "int64",
       [](Rec& r) { r.text = "x"; }},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.doc);
    Rec got, want;
    c.change(want);
    utils::Error err = DecodeInto(got, c.doc);
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_EQ(got, want);
  }
}

// Unlike a type mismatch, a syntax, encoding or alias error discards everything. In several rows a
// valid "text: x" comes before the broken line and must still not be applied, so no field may be
// written until the document has been found whole.
TEST(YamlDecode, BrokenDocumentsChangeNothing) {
  struct BrokenCase {
    const char* doc;
    const char* errorStart;
  } cases[] = {
      {"text: x\nnumber: [1\n", "yaml: line 3: "},
      {"text: x\n  number: 2: 3\n", "yaml: line 2: "},
      {"text: x\nnumber: 2\nname: caf\xE9\n", "yaml: line 3: invalid UTF-8"},
      {"text: \xC0\xAF", "yaml: line 1: invalid UTF-8"},
      {"text: x\ntext2: \"\\uD800\"\n", "yaml: line 2: "},
      {"text: x\nitems: *nowhere\n", "yaml: line 2: "},
  };
  for (const BrokenCase& c : cases) {
    SCOPED_TRACE(c.doc);
    Rec got;
    utils::Error err = DecodeInto(got, c.doc);
    ASSERT_TRUE(err);
    // rfind with position 0 finds the text only at the very start, so this is a prefix check. The
    // line number is fixed, while the wording after the prefix is left open.
    EXPECT_EQ(err.Text().rfind(c.errorStart, 0), 0u) << err.Text();
    EXPECT_EQ(got, Rec{});
  }
}

// An alias reads what its anchor holds, wherever the anchor is; an anchor
// used inside its own value neither loops nor crashes.
TEST(YamlDecode, AliasesReadTheirAnchorsNode) {
  struct AliasCase {
    const char* doc;
    // Empty text stands for success, since an empty error has no text.
    const char* error;
    std::function<void(Rec&)> change;
  } cases[] = {
      {"base: &t hello\ntext: *t", "", [](Rec& r) { r.text = "hello"; }},
      {"base: &ns [a, '']\nnames: *ns", "", [](Rec& r) { r.names = {"a", ""}; }},
      {"items: [&i {name: a, port: 1}, *i]", "",
       [](Rec& r) {
         r.items = {{"a", 1, false}, {"a", 1, false}};
       }},
      {"names: &n [x, *n]", "yaml: line 1: cannot unmarshal !!seq into string", [](Rec& r) { r.names = {"x"}; }},
      {"inner: &a {<<: *a, n: 2}", "yaml: line 1: map merges nested more than 100 deep",
       [](Rec& r) { r.inner.n = 2; }},
  };
  for (const AliasCase& c : cases) {
    SCOPED_TRACE(c.doc);
    Rec got, want;
    c.change(want);
    // In the self-referencing rows the parts outside the cycle still apply: "x" stays in the
    // names, and `n` becomes 2 although the merge is given up.
    EXPECT_EQ(DecodeInto(got, c.doc).Text(), c.error);
    EXPECT_EQ(got, want);
  }
}

TEST(YamlDecode, MergesThatMultiplyThroughAliasesAreCut) {
  // Each anchor merges the one before twice: 2^30 merges unless bounded.
  std::string doc = "a0: &a0 {n: 1}\n";
  // Doubled braces are literal braces to fmt, so i = 1 yields "a1: &a1 {<<: [*a0, *a0]}".
  for (int i = 1; i <= 30; ++i) doc += fmt::format("a{0}: &a{0} {{<<: [*a{1}, *a{1}]}}\n", i, i - 1);
  // The `inner` key is bound to a field, so decoding it has to follow the chain of merges from a30
  // down.
  doc += "inner: {<<: *a30}\n";
  Rec got;
  EXPECT_NE(DecodeInto(got, doc).Text().find("document contains excessive aliasing"), std::string::npos);
}

TEST(YamlDecode, AStreamWithoutDocumentsIsEmptyOrEof) {
  for (const char* doc : {"", "\n\n", "  # only a comment\n"}) {
    SCOPED_TRACE(doc);
    Rec got;
    EXPECT_FALSE(DecodeInto(got, doc, yaml::WhenEmpty::NothingSet));
    // The same record goes through both calls, so the check after this one shows that neither
    // setting writes to it.
    EXPECT_EQ(DecodeInto(got, doc, yaml::WhenEmpty::Eof).Text(), "EOF");
    EXPECT_EQ(got, Rec{});
  }
  // A lone document marker is a (null) document, not an empty stream.
  Rec got;
  EXPECT_FALSE(DecodeInto(got, "---\n", yaml::WhenEmpty::Eof));
}
