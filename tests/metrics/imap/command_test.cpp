/*
 * Checks without a server how IMAP commands become bytes and how server responses become a
 * capability set. Commands are built by chaining arguments, and Wire then turns them, with a tag,
 * into the pieces to send or an error. Capabilities go the other way: hand-filled Response values
 * go through FromResponse, and the resulting set is queried by name. Both halves run tables of
 * cases, each traced by its name.
 */
#include "metrics/imap/command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metrics/imap/capabilities.h"
#include "metrics/imap/response.h"

namespace {

using metrics::imap::Capabilities;
using metrics::imap::Command;
using metrics::imap::Response;
using metrics::imap::ResponseKind;

TEST(ImapCommand, ArgumentsQuotedOrSentAsLiterals) {
  const std::string umlaut = "p\xc3\xa4ss";  // 5 bytes of UTF-8
  struct {
    const char* name;
    Command command;
    bool literalPlus;
    // Each piece after the first has to wait for the server. With "a\r\nb" and "c\nd", piece one
    // ends in {4}, piece two carries those 4 bytes and announces {3}, and piece three carries the
    // last 3 bytes.
    std::vector<std::string> pieces;
    std::string error = "";
  } const cases[] = {
      {"plain strings are quoted",
       Command("LOGIN").String("probe").String("pass word"),
       false,
       {"t1 LOGIN \"probe\" \"pass word\"\r\n"}},
      {"quotes and backslashes escaped",
       Command("LOGIN").String("a\"b\\c").String(""),
       false,
       {"t1 LOGIN \"a\\\"b\\\\c\" \"\"\r\n"}},
      {"atoms go as they are",
       Command("UID STORE").Atom("3,7").Atom("+FLAGS.SILENT").Atom("(\\Deleted)"),
       false,
       {"t1 UID STORE 3,7 +FLAGS.SILENT (\\Deleted)\r\n"}},
      {"8-bit text: a literal, the rest after the server's go-ahead",
       Command("LOGIN").String("probe").String(umlaut),
       false,
       {"t1 LOGIN \"probe\" {5}\r\n", umlaut + "\r\n"}},
      {"8-bit text with LITERAL+: one piece",
       Command("LOGIN").String("probe").String(umlaut),
       true,
       {"t1 LOGIN \"probe\" {5+}\r\n" + umlaut + "\r\n"}},
      {"line breaks only fit in literals, two of them",
       Command("LOGIN").String("a\r\nb").String("c\nd"),
       false,
       {"t1 LOGIN {4}\r\n", "a\r\nb {3}\r\n", "c\nd\r\n"}},
      {"a NUL byte fits nowhere",
       Command("LOGIN").String("probe").String(std::string("a\0b", 3)),
       true,
       {},
       "imap: an argument of LOGIN holds a NUL byte, which IMAP cannot send"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pieces = c.command.Wire("t1", c.literalPlus);
    // Read on success too, where the text must be empty to match the default.
    EXPECT_EQ(pieces.error().Text(), c.error);
    if (pieces) {
      EXPECT_EQ(*pieces, c.pieces);
    }
  }
}

TEST(ImapCommand, ErrorsNameTheCommandNeverItsArguments) {
  // The count 7 keeps the trailing NUL in the string; without it the argument would end after six
  // letters, leaving Wire nothing to refuse.
  const Command login = Command("LOGIN").String("probe").String(std::string("secret\0", 7));
  EXPECT_EQ(login.Name(), "LOGIN");
  EXPECT_EQ(login.Wire("t1", false).error().Text().find("secret"), std::string::npos);
}

TEST(ImapCapabilities, FromListsAndResponseCodes) {
  const auto untagged = [](std::string name, std::string code, std::string text) {
    Response r;
    r.name = std::move(name);
    r.code = std::move(code);
    r.text = std::move(text);
    return r;
  };
  Response tagged = untagged("OK", "CAPABILITY IMAP4rev1 UIDPLUS", "Logged in");
  // Only the kind differs from the helper's responses, so a code counts on a tagged reply as well.
  tagged.kind = ResponseKind::Tagged;
  struct {
    const char* name;
    Response response;
    std::vector<std::string> has;  // empty with `none`: announces nothing
    bool none = false;
  } const cases[] = {
      {"CAPABILITY response",
       untagged("CAPABILITY", "", "IMAP4rev1  idle auth=PLAIN"),
       {"IMAP4REV1", "IDLE", "AUTH=plain"}},
      {"greeting code", untagged("OK", "CAPABILITY IMAP4rev1 STARTTLS", "ready"), {"STARTTLS"}},
      {"tagged code", tagged, {"UIDPLUS"}},
      {"another code", untagged("OK", "CAPABILITYX A", ""), {}, true},
      {"no code", untagged("OK", "", "CAPABILITY A"), {}, true},
      {"not a status response", untagged("SEARCH", "CAPABILITY A", ""), {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Capabilities> caps = Capabilities::FromResponse(c.response);
    ASSERT_EQ(caps.has_value(), !c.none);
    if (!caps) continue;
    // Lookup ignores case on both sides: "idle" is found as IDLE, and "auth=PLAIN" as AUTH=plain.
    for (const std::string& name : c.has) EXPECT_TRUE(caps->Has(name)) << name;
    // No case announces this one, so a Has that agreed to everything would fail here.
    EXPECT_FALSE(caps->Has("LOGINDISABLED"));
  }
}

}  // namespace
