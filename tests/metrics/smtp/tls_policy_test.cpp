// The TLS policy of a submission: STARTTLS required, or TLS from the first
// byte. The default (STARTTLS when offered) is what client_test.cpp shows.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dialogue.h"

using namespace smtptest;
using metrics::smtp::Step;
using metrics::smtp::TlsPolicy;
using testing::HasSubstr;
using testing::Not;
using testsupport::SmtpServerOptions;
using testsupport::SmtpStep;

namespace {

using TlsPolicyTest = SmtpClient;

// Compared as a whole string, so any change to the client's wording of this refusal has to be made
// here too.
const std::string kRequireError = "smtp: the server does not offer STARTTLS and tls: require is set";

// Takes the settings by value and returns the changed copy, so a call to config() can be wrapped
// in place without touching settings shared with another dialogue.
metrics::smtp::Settings withPolicy(metrics::smtp::Settings cfg, TlsPolicy policy) {
  cfg.tlsPolicy = policy;
  return cfg;
}

// To 127.0.0.1 the default policy would send the password in the clear; a
// server without STARTTLS must see neither it nor the message under require.
TEST_F(TlsPolicyTest, RequireRefusesAServerWithoutStartTls) {
  // The greeting has no command to wait for, since an SMTP server speaks first. QUIT is scripted
  // in both cases because the client still says goodbye after it has refused to go on.
  const SmtpStep greet{"", "220 hi"}, quit{"QUIT", "221 bye"};
  struct Case {
    const char* name;
    std::vector<SmtpStep> steps;
    // Every command the client is expected to send, in order. In the second case EHLO is answered
    // with 502, so HELO follows, and a HELO reply cannot offer STARTTLS at all.
    std::string transcript;
  } cases[] = {
      {"EHLO without STARTTLS",
       {greet, {"EHLO localhost", "250-hi\r\n250-AUTH PLAIN\r\n250 8BITMIME"}, quit},
       kEhlo + "QUIT\r\n"},
      {"HELO only",
       {greet, {"EHLO localhost", "502 no"}, {"HELO localhost", "250 hi"}, quit},
       kEhlo + "HELO localhost\r\nQUIT\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = converse(script(c.steps), withPolicy(config("127.0.0.1", "user"), TlsPolicy::Require));
    EXPECT_EQ(out.error, kRequireError);
    EXPECT_EQ(out.transcript, c.transcript) << "no AUTH, no MAIL";
    // The refusal is charged to the TLS step although no handshake was ever begun.
    EXPECT_EQ(out.report.failedStep, Step::Tls);
  }

  // Offered, it is taken as under the default policy.
  SmtpServerOptions mta;
  // The certificate must carry the name the client connects to, here localhost, or verification
  // would fail before the policy could be seen to succeed.
  mta.tls = ca_->Issue({"localhost"});
  const Outcome out = converse(mta, withPolicy(config("localhost", "user"), TlsPolicy::Require));
  EXPECT_EQ(out.error, "");
  // EHLO comes twice because what the server said before the handshake no longer counts once TLS
  // is up. The password goes out after the second one.
  EXPECT_THAT(out.transcript, testing::StartsWith(kEhlo + "STARTTLS\r\n" + kEhlo + kAuth));
}

TEST_F(TlsPolicyTest, ImplicitSpeaksTlsFromTheFirstByte) {
  SmtpServerOptions mta;
  mta.tls = ca_->Issue({"localhost"});
  mta.implicitTls = true;
  const Outcome out = converse(mta, withPolicy(config("localhost", "user"), TlsPolicy::Implicit));
  EXPECT_EQ(out.error, "");
  // The exact transcript holds one EHLO and no STARTTLS: the session is already encrypted when the
  // first command is sent.
  EXPECT_EQ(out.transcript,
            kEhlo + kAuth + "MAIL FROM:<probe@example.test> BODY=8BITMIME SMTPUTF8\r\n" + kRcpt + kData);
  EXPECT_EQ(out.closeNotifies, 1u);
  // Fatal checks guard the index and the optional below, which would be undefined behaviour on an
  // empty list or an absent report.
  ASSERT_EQ(out.tlsSessions.size(), 1u);
  ASSERT_TRUE(out.report.tls.has_value());
  EXPECT_EQ(out.tlsSessions[0], out.report.tls->version + " " + out.report.tls->cipher);
  std::vector<Step> steps;
  // Drops the durations, which differ from run to run, and keeps the order of the steps.
  for (const auto& [step, took] : out.report.steps) steps.push_back(step);
  // Tls stands before Greeting here, since the handshake has to finish before the server's 220 can
  // be read.
  EXPECT_EQ(steps, (std::vector<Step>{Step::Connect, Step::Tls, Step::Greeting, Step::Hello, Step::Auth, Step::Envelope,
                                      Step::Data}));
}

TEST_F(TlsPolicyTest, ImplicitDialogues) {
  const SmtpStep greet{"", "220 hi"};
  // The command side is a pattern, hence the escaped dots; the last step matches the lone dot that
  // ends the message. STARTTLS is offered on purpose, yet the next command expected is AUTH.
  const std::vector<SmtpStep> delivery = {greet,
                                          {"EHLO localhost", "250-hi\r\n250 STARTTLS"},
                                          {"AUTH PLAIN AHVzZXIAcGFzcw==", "235 ok"},
                                          {"MAIL FROM:<probe@example\\.test>", "250 ok"},
                                          {"RCPT.*", "250 ok"},
                                          {"DATA", "354 go"},
                                          {"\\.", "250 queued"}};
  struct Case {
    const char* name;
    std::vector<SmtpStep> steps;
    // False makes the server talk plain SMTP on the port, so the client's handshake gets a 220
    // line or, with no steps scripted, silence.
    bool implicitServer;
    std::vector<std::string> certNames;
    // Short in the silent case, where the test has to wait the whole 700 ms out; the other cases
    // should end long before their 20 s.
    std::chrono::milliseconds budget;
    std::string error;  // a part of it; "" for success
  } cases[] = {
      {"STARTTLS offered inside TLS is not taken", delivery, true, {"127.0.0.2"}, 20s, ""},
      {"certificate for another name",
       delivery,
       true,
       {"mail.example"},
       20s,
       "smtp: TLS handshake with 127.0.0.2 failed: certificate verify failed: "},
      {"a plain server's greeting is no handshake",
       {greet},
       false,
       {"127.0.0.2"},
       20s,
       "; the server answered in plain text, but tls: implicit expects TLS from the first byte"},
      {"a silent plain server runs into the deadline",
       {},
       false,
       {"127.0.0.2"},
       700ms,
       "smtp: timed out in the TLS handshake with 127.0.0.2: the submission's deadline passed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpServerOptions o = script(c.steps, "127.0.0.2");
    o.tls = ca_->Issue(c.certNames);
    o.implicitTls = c.implicitServer;
    const Outcome out = converse(o, withPolicy(config("127.0.0.2", "user"), TlsPolicy::Implicit), c.budget);
    if (c.error.empty()) {
      EXPECT_EQ(out.error, "");
      EXPECT_EQ(out.transcript, kEhlo + kAuth + kMail + kRcpt + kData);
    } else {
      EXPECT_THAT(out.error, HasSubstr(c.error));
      EXPECT_EQ(out.report.failedStep, Step::Tls);
      // Whatever made the handshake fail, no SMTP command and no credentials may have followed it.
      EXPECT_THAT(out.transcript, Not(HasSubstr("EHLO")));
      EXPECT_THAT(out.transcript, Not(HasSubstr("AUTH")));
    }
  }
}

}  // namespace
