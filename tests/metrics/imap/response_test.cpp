/*
 * Checks how raw IMAP server bytes become Response values, and how those are turned into UID lists
 * and log text. One shared table of wire inputs drives two tests: readAll feeds the bytes to a
 * ResponseReader, show flattens each result to a string, and the list is compared with the
 * expected one. The same table is replayed under different splits, so an expected result may not
 * depend on where a read ended. Later tests cover the line limit, SearchNumbers and the escaping
 * done by Describe and Printable.
 */
#include "metrics/imap/response.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using metrics::imap::ReaderLimits;
using metrics::imap::Response;
using metrics::imap::ResponseKind;
using metrics::imap::ResponseReader;

// One line per response, every field visible: `a1 OK [code] "text"`,
// `* 4 EXISTS ""`, `+ "idling"`, literals as ` L"bytes"`.
std::string show(const Response& r) {
  std::string out;
  switch (r.kind) {
    case ResponseKind::Tagged: out = r.tag + " " + r.name; break;
    case ResponseKind::Untagged:
      // The number is tested for presence, not for its value, so `* 0 RECENT` keeps its zero while
      // `* SEARCH` prints none.
      out = "*" + (r.number ? " " + std::to_string(*r.number) : std::string()) + " " + r.name;
      break;
    case ResponseKind::Continuation: out = "+"; break;
  }
  // An empty code prints nothing, so the brackets show where the parser put the bytes: `[oops`
  // that was never closed appears inside the quotes, as text.
  if (!r.code.empty()) out += " [" + r.code + "]";
  out += " \"" + r.text + "\"";
  for (const std::string& literal : r.literals) out += " L\"" + literal + "\"";
  return out;
}

// What a reader makes of a stream fed in `pieces`: the responses, then the
// error that stopped it ("" while it waits for more), then "pending" when
// bytes of an unfinished response are left.
std::vector<std::string> readAll(const std::vector<std::string>& pieces, ReaderLimits limits = {}) {
  // One reader serves all the pieces, because a line or literal begun in one piece may end in a
  // later one.
  ResponseReader reader(limits);
  std::vector<std::string> out;
  for (const std::string& piece : pieces) {
    reader.Append(piece);
    // One piece can complete several responses, so the reader is drained before the next piece is
    // appended.
    for (;;) {
      // The result has two layers: the outer one fails on a protocol error, the inner one is empty
      // when more bytes are needed.
      auto next = reader.Next();
      if (!next) {
        out.push_back("error: " + next.error().Text());
        // An error ends the run: later pieces are not fed and "pending" is not added, so an error
        // is the last entry in a list.
        return out;
      }
      if (!*next) break;
      out.push_back(show(**next));
    }
  }
  if (reader.HasPendingBytes()) out.push_back("pending");
  return out;
}

// One row of the table: the bytes on the wire and the strings readAll must return for them, in
// order.
struct Case {
  const char* name;
  std::string wire;
  std::vector<std::string> expected;
  ReaderLimits limits = {};
};

// The table is a function-local static, built on the first call and shared by both tests that loop
// over it. A row added here is therefore also run byte by byte and at every split, and its
// expected list must hold for those too.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"greeting with a capability code",
       "* OK [CAPABILITY IMAP4rev1 IDLE STARTTLS] Dovecot ready.\r\n",
       {"* OK [CAPABILITY IMAP4rev1 IDLE STARTTLS] \"Dovecot ready.\""}},
      {"tagged replies, any case",
       "a1 OK [READ-WRITE] Select completed.\r\na2 no bad credentials\r\nx.3 Bad\r\n",
       {"a1 OK [READ-WRITE] \"Select completed.\"", "a2 NO \"bad credentials\"", "x.3 BAD \"\""}},
      {"numbered untagged responses",
       "* 4 EXISTS\r\n* 0 RECENT\r\n* 2 EXPUNGE\r\n* 4294967295 EXISTS\r\n",
       {"* 4 EXISTS \"\"", "* 0 RECENT \"\"", "* 2 EXPUNGE \"\"", "* 4294967295 EXISTS \"\""}},
      {"search results, empty or not", "* SEARCH 3 7 12\r\n* SEARCH\r\n", {"* SEARCH \"3 7 12\"", "* SEARCH \"\""}},
      {"capability list, status responses",
       "* CAPABILITY IMAP4rev1 UIDPLUS\r\n* BYE Logging out\r\n* PREAUTH [CAPABILITY IMAP4rev1] hi\r\n"
       "* ok [UIDNEXT 5]\r\n",
       {"* CAPABILITY \"IMAP4rev1 UIDPLUS\"", "* BYE \"Logging out\"", "* PREAUTH [CAPABILITY IMAP4rev1] \"hi\"",
        "* OK [UIDNEXT 5] \"\""}},
      {"continuation requests", "+ idling\r\n+\r\n+ \r\n+YWJj\r\n", {"+ \"idling\"", "+ \"\"", "+ \"\"", "+ \"YWJj\""}},
      {"a literal inside a FETCH, holding a line end",
       "* 1 FETCH (BODY[HEADER.FIELDS (SUBJECT)] {23}\r\nSubject: Mail Probe x\r\n)\r\n",
       {"* 1 FETCH \"(BODY[HEADER.FIELDS (SUBJECT)] {23})\" L\"Subject: Mail Probe x\r\n\""}},
      {"two literals, one non-synchronising, one empty",
       "* LIST () {1+}\r\n/{0}\r\n\r\na1 OK done\r\n",
       {"* LIST \"() {1+}{0}\" L\"/\" L\"\"", "a1 OK \"done\""}},
      {"a literal whose bytes look like a marker and a tag",
       "* 2 FETCH (X {11}\r\na1 OK {3}\r\n)\r\n",
       {"* 2 FETCH \"(X {11})\" L\"a1 OK {3}\r\n\""}},
      {"no literals in status responses or tagged replies",
       "* OK [ALERT] {2}\r\na1 NO see {5}\r\n+ {3}\r\n",
       {"* OK [ALERT] \"{2}\"", "a1 NO \"see {5}\"", "+ \"{3}\""}},
      {"bare LF line ends", "* 1 EXISTS\na1 OK\n", {"* 1 EXISTS \"\"", "a1 OK \"\""}},
      {"a response code never closed is text", "a1 OK [oops\r\n", {"a1 OK \"[oops\""}},
      {"an unfinished response waits", "* 1 EXISTS\r\n* 2 EX", {"* 1 EXISTS \"\"", "pending"}},
      {"an unfinished literal waits", "* 1 FETCH (X {5}\r\nab", {"pending"}},
      {"responses before a malformed line are kept",
       "* 1 EXISTS\r\nhello there\r\n",
       {"* 1 EXISTS \"\"", "error: imap: malformed response line: hello there"}},
      {"an empty line", "\r\n", {"error: imap: malformed response line: "}},
      {"a star without a blank", "*OK\r\n", {"error: imap: malformed response line: *OK"}},
      {"a star without a name", "* \r\n", {"error: imap: malformed response line: * "}},
      {"a number without a name", "* 12\r\n", {"error: imap: malformed response line: * 12"}},
      {"a number beyond 32 bits",
       "* 4294967296 EXISTS\r\n",
       {"error: imap: malformed response line: * 4294967296 EXISTS"}},
      {"a tag without a status", "a1\r\n", {"error: imap: malformed response line: a1"}},
      {"a tag with an unknown status", "a1 MAYBE so\r\n", {"error: imap: malformed response line: a1 MAYBE so"}},
      {"a tag with a special character", "a(1 OK\r\n", {"error: imap: malformed response line: a(1 OK"}},
      {"control bytes are escaped in the error",
       "* \x01\xff\r\n",
       {"error: imap: malformed response line: * \\x01\\xff"}},
      {"a line over the limit, with or without its end",
       "* OK 0123456789abcdef\r\n",
       {"error: imap: response line longer than 16 bytes"},
       {16, 64, 1024}},
      {"a literal over the limit is refused before its bytes",
       "* 1 FETCH (BODY[] {2000000}\r\n",
       {"error: imap: literal of 2000000 bytes, more than the limit of 1048576"}},
      {"a literal size beyond 64 bits",
       "* 1 FETCH {99999999999999999999999}\r\n",
       {"error: imap: literal of 18446744073709551615 bytes, more than the limit of 1048576"}},
      {"a response over the limit through its literals",
       "* 1 FETCH (A {20}\r\n01234567890123456789 B {20}\r\n01234567890123456789)\r\n",
       {"error: imap: response longer than 50 bytes"},
       {64, 64, 50}},
  };
  return all;
}

TEST(ImapResponseReader, CutsResponsesFromOneRead) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // The whole wire text goes in as a single piece, so this is the plain case that the split test
    // below is measured against.
    EXPECT_EQ(readAll({c.wire}, c.limits), c.expected);
  }
}

// A network hands bytes over in any pieces: one at a time, or two pieces
// split at every position, must make the same responses and errors.
TEST(ImapResponseReader, SameResultWhereverTheBytesAreSplit) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> bytes;
    // The arguments reach the string constructor as a count and a character, giving a string of
    // exactly one byte, even for values such as 0xff.
    for (char b : c.wire) bytes.emplace_back(1, b);
    EXPECT_EQ(readAll(bytes, c.limits), c.expected) << "byte by byte";
    // Starting at 1 and stopping before the size keeps both halves non-empty. The cuts fall inside
    // CRLF pairs, literal markers and literal bytes as well; for the two-byte "\r\n" row there is
    // just one.
    for (std::size_t at = 1; at < c.wire.size(); ++at)
      EXPECT_EQ(readAll({c.wire.substr(0, at), c.wire.substr(at)}, c.limits), c.expected) << "split at " << at;
  }
}

TEST(ImapResponseReader, BufferStaysWithinTheLineLimitWhileALineTrickles) {
  // A line limit of 32 bytes, far below the 1000 that the loop is ready to send.
  ResponseReader reader(ReaderLimits{32, 32, 1024});
  std::string error;
  // No line end is ever sent, so the limit has to be noticed on an unfinished line. If it were
  // not, the loop would stop after 1000 bytes with an empty error and the comparison below would
  // fail.
  for (int i = 0; i < 1000 && error.empty(); ++i) {
    reader.Append("x");
    auto next = reader.Next();
    if (!next) error = next.error().Text();
  }
  EXPECT_EQ(error, "imap: response line longer than 32 bytes");
}

// Numbers are separated by blanks, and doubled or trailing ones are skipped: "3  7 " gives 3 and
// 7. Zero and anything past 4294967295 are refused, and one bad word fails the whole list. The
// error quotes just that word, so "1 (MODSEQ 5)" is blamed on "(MODSEQ".
TEST(ImapSearchNumbers, ReadsUidsOrNamesWhatIsNot) {
  struct {
    std::string text;
    std::vector<uint32_t> uids;
    std::string error;
  } const cases[] = {
      {"3 7", {3, 7}, ""},
      {"", {}, ""},
      {"3  7 ", {3, 7}, ""},
      {"4294967295", {4294967295u}, ""},
      {"3 x", {}, "imap: not a message number in a SEARCH response: x"},
      {"0", {}, "imap: not a message number in a SEARCH response: 0"},
      {"4294967296", {}, "imap: not a message number in a SEARCH response: 4294967296"},
      {"1 (MODSEQ 5)", {}, "imap: not a message number in a SEARCH response: (MODSEQ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Response r;
    r.name = "SEARCH";
    r.text = c.text;
    auto uids = metrics::imap::SearchNumbers(r);
    // A success has an empty error text, so this one comparison covers both good and bad rows.
    EXPECT_EQ(uids.error().Text(), c.error);
    // The list exists only on success and must not be dereferenced otherwise.
    if (uids) {
      EXPECT_EQ(*uids, c.uids);
    }
  }
}

// A long result must fit the default limits. The 20000 numbers have 96298 digits; with a blank
// before each, the 8 bytes of "* SEARCH" and the line end, the line is 116308 bytes long, so
// lowering the default line limit below that breaks this test.
TEST(ImapSearchNumbers, ManyNumbersInOneResponse) {
  std::string wire = "* SEARCH";
  for (uint32_t uid = 1; uid <= 20000; ++uid) wire += " " + std::to_string(uid * 3);
  wire += "\r\n";
  ResponseReader reader;
  reader.Append(wire);
  auto next = reader.Next();
  // Both layers are checked before the double dereference below: no error, and a complete
  // response.
  ASSERT_TRUE(next && *next) << next.error().Text();
  auto uids = metrics::imap::SearchNumbers(**next);
  ASSERT_TRUE(uids) << uids.error().Text();
  ASSERT_EQ(uids->size(), 20000u);
  EXPECT_EQ(uids->front(), 3u);
  EXPECT_EQ(uids->back(), 60000u);
}

TEST(ImapDescribe, NameCodeAndTextEscapedOnOneLine) {
  Response r;
  r.kind = ResponseKind::Tagged;
  r.name = "NO";
  r.code = "AUTHENTICATIONFAILED";
  // The text ends in a line feed and one backslash. The backslash is escaped too, as \x5c, so an
  // escape in the output cannot be confused with the same characters sent by the server.
  r.text = "Authentication failed.\n\\";
  EXPECT_EQ(metrics::imap::Describe(r), "NO [AUTHENTICATIONFAILED] Authentication failed.\\x0a\\x5c");
  // Long text is cut: of 200 characters the first 160 stay and "..." is added, 163 in total.
  EXPECT_EQ(metrics::imap::Printable(std::string(200, 'a')), std::string(160, 'a') + "...");
}

}  // namespace
