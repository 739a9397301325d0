#pragma once
// Decodes a YAML document onto records described by tables of bindings: key
// name -> field. One set of value rules serves every configuration record:
//
//  - text: any scalar, as written (5 gives "5", an unquoted yes gives "yes");
//  - list of text: a sequence of scalars, each as text; an entry that is
//    not a scalar is reported and left out, a null entry gives "";
//  - integer: a YAML integer, or a float cut toward zero; quoted is refused;
//    an optional integer stays unset while its key is absent;
//  - boolean: the YAML 1.1 words (yes/no/on/off/y/n/true/false in three cases);
//  - duration: duration text ("30s"), or a bare number of nanoseconds;
//  - no value, ~, null, Null, NULL: the field becomes zero/empty/false (a
//    nested record: every field of it; a list: empty);
//  - a nested record keeps the fields whose keys are absent;
//  - keys match exactly; unknown keys are passed over;
//  - a wrongly typed value is reported, and every other key still applies;
//  - invalid UTF-8 or a syntax error changes nothing.
//
// Only the first document of a stream is read. Thread-compatible: a decode
// touches only the bound fields.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/duration.h"
#include "utils/error.h"

namespace utils::yaml {

struct Binding;
using Bindings = std::vector<Binding>;

// A nested record. `typeName` names it in error texts ("logger.Config").
struct RecordTarget {
  std::string typeName;
  std::function<Bindings()> fields;
  // What a fresh list entry does to the record instead of zeroing each field:
  // for a record that exists only when its key is written (fields() creates
  // it). Unset: every field is zeroed.
  std::function<void()> absent = {};
};

// A list of records: cleared, then one zeroed element appended per entry.
struct ListTarget {
  std::string typeName;  // of one element
  std::function<void()> clear;
  std::function<Bindings()> append;  // fields of the new last element
  std::function<void()> dropLast;    // an entry that isn't a record
};

using Target = std::variant<std::string*, std::vector<std::string>*, int64_t*, std::optional<int64_t>*, bool*,
                            Duration*, RecordTarget, ListTarget>;

struct Binding {
  std::string_view key;
  Target target;
};

template <typename T, typename Fields>
Binding Record(std::string_view key, std::string typeName, T& record, Fields fields) {
  return {key, RecordTarget{std::move(typeName), [&record, fields] { return fields(record); }}};
}

// A record that exists only when its key is written: the key brings it into
// being with T's defaults, its own keys then apply as for any record.
template <typename T, typename Fields>
Binding Optional(std::string_view key, std::string typeName, std::optional<T>& record, Fields fields) {
  return {key, RecordTarget{std::move(typeName),
                            [&record, fields] {
                              if (!record) record.emplace();
                              return fields(*record);
                            },
                            [&record] { record.reset(); }}};
}

template <typename T, typename Fields>
Binding List(std::string_view key, std::string typeName, std::vector<T>& list, Fields fields) {
  return {key, ListTarget{std::move(typeName), [&list] { list.clear(); },
                          [&list, fields] {
                            list.emplace_back();
                            return fields(list.back());
                          },
                          [&list] { list.pop_back(); }}};
}

// What a stream without any document (empty, blanks, comments only) means.
enum class WhenEmpty {
  NothingSet,  // no error, nothing changes
  Eof,         // the error "EOF", as a stream decoder that found no document
};

// Applies the first document of `text` to `root`. The error text starts with
// "yaml: " and names the line and the value ("yaml: line 3: cannot unmarshal
// !!str `8080` into int64"); several value errors are joined with "; ".
Error Decode(std::string_view text, const RecordTarget& root, WhenEmpty whenEmpty);

}  // namespace utils::yaml
