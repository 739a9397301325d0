/*
 * Checks what is read from the header block of a mail that has arrived: how many Received fields
 * it holds, and which SPF, DKIM and DMARC results the receiving host recorded there. Tables of
 * messages go through parseArrivalFacts together with the id of the host whose results are wanted.
 * parseAuthenticationResults is tried alone on broken field values, and ArrivalFactsReader gets
 * one message in pieces and must reach the same facts at Finish. No facts at all and facts with an
 * empty result list are different outcomes, and the tests keep them apart.
 */
#include "metrics/message/arrival_facts.h"

#include <gtest/gtest.h>

#include "metrics/message/arrival_facts_print.h"

namespace {

using metrics::message::ArrivalFacts;
using metrics::message::AuthResult;

// The id a field must carry for its results to count. Rows below write it in lower case, in upper
// case and in quotes, and all of these must match.
const std::string kId = "mx.example.net";

// A delivered probe's header block as the receiving host leaves it.
std::string Delivered(const std::string& authFields) {
  // The two Received fields, one of them folded, give 2 hops. The last line looks like a result
  // field but follows the empty line, so it is body text: reading past the header block would
  // yield spf=fail in the row without any such field, where an empty list is wanted.
  return "Return-Path: <probe@example.org>\r\n"
         "Received: from mx.example.net by mail.example.net with LMTP; Mon, 1 Jan 2024 10:00:02 +0000\r\n"
         "Received: from out.example.org (out.example.org [192.0.2.1])\r\n"
         "\tby mx.example.net with ESMTPS id 4Ab; Mon, 1 Jan 2024 10:00:01 +0000\r\n" +
         authFields +
         "From: probe@example.org\r\n"
         "Subject: Mail Probe x\r\n"
         "\r\n"
         "Authentication-Results: mx.example.net; spf=fail smtp.mailfrom=example.org\r\n";
}

const std::vector<AuthResult> kAllPass = {{"spf", "pass"}, {"dkim", "pass"}, {"dmarc", "pass"}};

// Results are wanted in order of first appearance, as the vectors are compared element by element:
// dkim=pass, dkim=fail, dkim=pass, spf=pass becomes dkim pass, dkim fail, spf pass. Methods and
// results come out in lower case, so SPF=Pass equals spf and pass. An unknown method or result
// drops only its own entry, while a syntax error costs the field all its results.
TEST(ArrivalFacts, ReadsTheReceivingHostsResultsFromRealWorldFields) {
  struct Case {
    const char* what;
    std::string fields;  // Authentication-Results fields between the Received ones and the rest
    std::vector<AuthResult> want;
    // Comes last so that a row can leave it out and look for the usual id.
    std::string id = kId;
  } cases[] = {
      {"several methods in one field, unknown ones skipped",
       "Authentication-Results: mx.example.net; iprev=pass smtp.remote-ip=192.0.2.1; spf=pass "
       "smtp.mailfrom=example.org; dkim=pass header.d=example.org header.s=s1 header.b=Ab+/9xQz; "
       "dmarc=pass header.from=example.org; arc=none\r\n",
       kAllPass},
      {"comments, nested, holding ; = and quotes",
       "Authentication-Results: mx.example.net (version 3.1; \"quoted\"); spf=pass (mx.example.net: domain of "
       "probe@example.org designates 192.0.2.1 as permitted sender (checked; ok=1)) smtp.mailfrom=probe@example.org; "
       "dkim=pass (2048-bit key; unprotected) header.d=example.org header.i=@example.org; "
       "dmarc=pass (p=reject dis=none) header.from=example.org\r\n",
       kAllPass},
      {"quoted strings holding ; and =",
       "Authentication-Results: mx.example.net; dkim=fail reason=\"signature verification failed; bad=sig\" "
       "header.d=example.org header.b=\"Ab;=c\"; spf=pass smtp.mailfrom=\"probe user\"@example.org\r\n",
       {{"dkim", "fail"}, {"spf", "pass"}}},
      {"folded over several lines, a ; closing the last entry",
       "Authentication-Results: mx.example.net;\r\n\tspf=softfail\r\n   smtp.mailfrom=example.org;\r\n"
       "\tdkim=none;\r\n\tdmarc=fail\r\n (p=none)\r\n\theader.from=example.org;\r\n",
       {{"spf", "softfail"}, {"dkim", "none"}, {"dmarc", "fail"}}},
      {"keywords in any case, method versions, IPv6 values",
       "Authentication-Results: mx.example.net; SPF=Pass smtp.remote-ip=2001:db8::1; DKIM/1=PASS header.d=example.org; "
       "dmarc = pass header . from = example.org\r\n",
       kAllPass},
      {"only unknown methods",
       "Authentication-Results: mx.example.net; iprev=pass; arc=pass; dkim-atps=neutral\r\n",
       {}},
      {"none", "Authentication-Results: mx.example.net; none\r\n", {}},
      {"results nobody registered are dropped",
       "Authentication-Results: mx.example.net; spf=pass; dkim=excellent; dmarc=bestguesspass\r\n",
       {{"spf", "pass"}}},
      {"a version after the id", "Authentication-Results: mx.example.net 1; spf=pass; dkim=pass; dmarc=pass\r\n",
       kAllPass},
      {"the id in upper case", "Authentication-Results: MX.Example.NET; spf=pass; dkim=pass; dmarc=pass\r\n", kAllPass},
      {"the id quoted", "Authentication-Results: \"mx.example.net\"; spf=pass; dkim=pass; dmarc=pass\r\n", kAllPass},
      {"another host's field above the right one is ignored",
       "Authentication-Results: mx.attacker.example; spf=pass; dkim=pass; dmarc=pass\r\n"
       "Authentication-Results: mx.example.net; spf=fail; dkim=fail; dmarc=fail\r\n",
       {{"spf", "fail"}, {"dkim", "fail"}, {"dmarc", "fail"}}},
      {"ARC's copy is another field",
       "ARC-Authentication-Results: i=1; mx.example.net; spf=fail\r\n"
       "Authentication-Results: mx.example.net; spf=pass; dkim=pass; dmarc=pass\r\n",
       kAllPass},
      {"only the topmost field with the id counts: one below may be forged",
       "Authentication-Results: mx.example.net; spf=fail\r\n"
       "Authentication-Results: mx.example.net; spf=pass; dkim=pass; dmarc=pass\r\n",
       {{"spf", "fail"}}},
      {"a malformed topmost field gives nothing, and nothing below it counts",
       "Authentication-Results: mx.example.net; spf=pass; dkim header.d=example.org; dmarc=pass\r\n"
       "Authentication-Results: mx.example.net; spf=pass; dkim=pass; dmarc=pass\r\n",
       {}},
      {"a field whose id can't be read is nobody's",
       "Authentication-Results: ; spf=fail\r\nAuthentication-Results: (only a comment)\r\n"
       "Authentication-Results: mx.example.net; spf=pass; dkim=pass; dmarc=pass\r\n",
       kAllPass},
      {"several DKIM signatures: each distinct result once",
       "Authentication-Results: mx.example.net; dkim=pass header.d=example.org; dkim=fail header.d=list.example; "
       "dkim=pass header.d=esp.example; spf=pass\r\n",
       {{"dkim", "pass"}, {"dkim", "fail"}, {"spf", "pass"}}},
      {"no Authentication-Results field", "", {}},
      {"no id configured: none looked for",
       "Authentication-Results: mx.example.net; spf=pass; dkim=pass; dmarc=pass\r\n",
       {},
       ""},
      {"a field cut at the bound gives nothing",
       "Authentication-Results: mx.example.net; spf=pass; dkim=pass header.b=" +
           std::string(metrics::message::kMaxHeaderFieldBytes, 'c') + "; dmarc=fail\r\n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<ArrivalFacts> got = metrics::message::parseArrivalFacts(Delivered(c.fields), c.id);
    // Stops before the lines below dereference an empty optional. A malformed or overlong result
    // field must not cause one: the facts are still there, with the hops counted and no results.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->hops, 2);
    EXPECT_EQ(got->auth, c.want);
  }
}

// The id has to survive a broken remainder, because a malformed topmost field of the receiving
// host still hides the fields below it, as the table above expects. Entries read before the error
// are lost too: "spf=pass; ; dkim=pass" gives neither result. The outcome is nullopt, not an empty
// list.
TEST(AuthenticationResults, AMalformedFieldKeepsItsIdButGivesNoResults) {
  const char* malformed[] = {
      "mx.example.net spf=pass",                            // no ";" after the id
      "mx.example.net;",                                    // not one entry
      "mx.example.net; spf=pass dkim=pass",                 // entries not apart
      "mx.example.net; spf=pass action=none",               // a bare word among the properties
      "mx.example.net; spf=pass smtp.mailfrom=",            // a property without value
      "mx.example.net; spf=",                               // no result
      "mx.example.net; spf=pass (never closed",             // comment
      "mx.example.net; spf=pass ((one closed)",             // nested comment
      "mx.example.net; dkim=pass header.b=\"never closed",  // quoted string
      "mx.example.net; dkim/=pass",                         // method version without digits
      "mx.example.net; spf=pass; ; dkim=pass",              // an empty entry
      "mx.example.net; spf=pass, dkim=pass",                // stray punctuation
      "mx.example.net; spf=pass (ends in an escape\\",
  };
  for (const char* value : malformed) {
    SCOPED_TRACE(value);
    const auto parsed = metrics::message::parseAuthenticationResults(value);
    EXPECT_EQ(parsed.authservId, kId);
    EXPECT_EQ(parsed.results, std::nullopt);
  }
}

// In the first row "received", the folded "RECEIVED" and the "Received" without a value make 3;
// the one after the empty line belongs to the body. A line without a colon voids the whole block,
// so the Received field before it does not give a count of 1.
TEST(ArrivalFacts, HopsCountEveryReceivedFieldOfTheHeaderBlockOnly) {
  struct Case {
    const char* what;
    std::string message;
    std::optional<int> hops;
  } cases[] = {
      {"in any case, folded or not", "received: a\nRECEIVED: b\n c\nReceived:\nSubject: s\n\nReceived: body\n", 3},
      {"similar names don't count", "X-Received: a\nReceived-SPF: pass\nARC-Seal: i=1\n\n", 0},
      {"a header block without an empty line", "Received: a\nReceived: b", 2},
      {"unreadable header block", "Received: a\nno colon\n\n", std::nullopt},
      {"empty message", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<ArrivalFacts> got = metrics::message::parseArrivalFacts(c.message, kId);
    // Compares whole objects, so auth must hold its default value too; none of these messages
    // carries a result field.
    EXPECT_EQ(got, c.hops ? std::optional(ArrivalFacts{.hops = *c.hops}) : std::nullopt);
  }
}

// However the message is cut into reads, the facts come out the same.
TEST(ArrivalFactsReader, SameFactsHoweverTheBytesAreSplit) {
  // The foreign field, nested comment, quoted semicolon and folds are there to be cut: with small
  // steps, pieces end inside each of them and between CR and LF.
  const std::string message = Delivered(
      "Authentication-Results: other.example; spf=fail\r\n"
      "Authentication-Results: mx.example.net (c;\r\n (d)); spf=pass\r\n smtp.mailfrom=\"a;b\"@example.org;\r\n"
      "\tdkim=pass; dmarc=pass\r\n");
  // The result of the undivided message is the reference for the loop. It is checked against
  // kAllPass first, so that the pieces cannot merely agree with a wrong answer.
  const std::optional<ArrivalFacts> whole = metrics::message::parseArrivalFacts(message, kId);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->auth, kAllPass);
  for (size_t step = 1; step <= message.size(); ++step) {
    SCOPED_TRACE(step);
    metrics::message::ArrivalFactsReader reader(kId);
    // A false from Feed ends the feeding early, and Finish must still give the full facts. substr
    // shortens the last piece where step does not divide the size.
    for (size_t at = 0; at < message.size() && reader.Feed(std::string_view(message).substr(at, step)); at += step) {
    }
    EXPECT_EQ(reader.Finish(), whole);
  }
}

}  // namespace
