// Outside text on its way into the status pages: JSON strings (RFC 8259)
// and HTML text, both always UTF-8 whatever came in.

#include <gtest/gtest.h>

#include "server/pages/html_text.h"
#include "server/pages/json_text.h"

namespace {

using namespace std::string_literals;

TEST(JsonText, EscapesWhatJsonAndHtmlNeedAndReplacesWhatIsNotUtf8) {
  // The split literal "a\xFF" "b" keeps the b out of the hex escape, and the s suffix lets the
  // zero byte count as part of the string. 0x7F passes through unchanged, unlike the controls
  // below 0x20.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {"\x01\x1f\x7f"s + "\0"s, "\"\\u0001\\u001f\x7f\\u0000\""},
      {"<script>&", "\"\\u003cscript\\u003e\\u0026\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xAC\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\\u2028\\u2029\""},
      {"a\xFF"
       "b",
       "\"a\\ufffdb\""},
      {"\xC3", "\"\\ufffd\""},                        // cut short
      {"\xC0\xAF", "\"\\ufffd\\ufffd\""},             // overlong
      {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // a surrogate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    // The function adds the surrounding quotes itself.
    server::pages::AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(HtmlText, EscapesMarkupAndReplacesControlsAndWhatIsNotUtf8) {
  // Newline and tab survive here, while escape and carriage return become the replacement
  // character, bytes EF BF BD. Quotes turn into numeric entities, which also suits attribute
  // values.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text", "plain text"},
      {"<script>alert('x')</script>", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
      {"a & \"b\"", "a &amp; &#34;b&#34;"},
      {"line\nnext\ttab", "line\nnext\ttab"},
      {"\x1b[31m\r", "\xEF\xBF\xBD[31m\xEF\xBF\xBD"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF<", "a\xEF\xBF\xBD&lt;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(server::pages::HtmlText(c.in), c.out);
  }
}

}  // namespace
