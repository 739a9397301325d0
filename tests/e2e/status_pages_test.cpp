// The status pages of the running binary as a browser renders them: every
// server's state, a refused step with the server's reply, no secret
// anywhere, outside text escaped.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "support/browser.h"
#include "support/exporter_run.h"
#include "support/http_client.h"
#include "support/pellor_config.h"
#include "support/process.h"
#include "support/smtp_server.h"

using namespace testsupport;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

namespace {

// Points the binary at scripted SMTP servers that deliver, refuse or swallow its probes, then
// reads the status pages both as raw HTTP bodies and as the DOM a browser builds from them.
// AddServer only fills the configuration, so it must come before Start, which launches the process
// with it and makes the scrape that sets probing going. JsonOnceItShows then waits until the
// probes have reached the wanted states, and only after that are the pages examined.
constexpr const char* kHost = "127.0.0.1";
constexpr const char* kPassword = "s3cret-Pa55";
// Base64 of the PLAIN response for probe-user / s3cret-Pa55, and of the password alone.
constexpr const char* kAuthPayload = "AHByb2JlLXVzZXIAczBwynU3SFGbURL=";
// The same characters also end kAuthPayload, so a page that hid just the front of the payload
// would still be caught.
constexpr const char* kPasswordBase64 = "czBwynU3SFGbURL=";
constexpr const char* kRefusal = "550 5.1.1 <nobody@example.test>: Recipient address rejected";
constexpr const char* kScriptName = "<script>alert(1)</script>";

// The four spaces matter: the text is spliced into a server's YAML entry as further keys of it.
const std::string kCredentials = "    username: \"probe-user\"\n    password: \"" + std::string(kPassword) + "\"\n";

class StatusPages : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp returns at once and keeps the test body from running, so the fields below
    // may stay unset.
    if (BrowserPath().empty()) GTEST_SKIP() << kBrowserMissing;
    cfg.port = FreePort();
    cfg.logPath = dir.File("exporter.log");
    cfg.interval = "1s";
    cfg.timeout = "1500ms";
  }

  // Gives the same path for the same name however often it is called, so a test can hand a
  // server's Maildir to the sink before AddServer asks for it.
  std::string Maildir(const std::string& name) {
    const std::string path = dir.File(name + "/Maildir");
    for (const char* sub : {"tmp", "new", "cur"}) fs::create_directories(fs::path(path) / sub);
    return path;
  }

  void AddServer(const std::string& name, const ScriptedSmtpServer& smtp, const std::string& extra = "") {
    ProbeServer s;
    s.name = name;
    s.smtpPort = smtp.port();
    s.to = "nobody@example.test";
    s.maildir = Maildir(name);
    s.extra = extra;
    cfg.servers.push_back(s);
  }

  // Starts the binary and its probing (the first scrape starts it).
  void Start() {
    ASSERT_NO_FATAL_FAILURE(StartServing(dir, cfg, proc));
    (void)ScrapeMetrics(cfg.port);
  }

  // Waits until the overview's JSON holds every one of `needles`.
  std::string JsonOnceItShows(const std::vector<std::string>& needles) {
    // Kept outside the lambda so that the last reply is there to print on a timeout and to return.
    std::string body;
    const bool shown = Eventually(
        [&] {
          body = HttpGet(kHost, cfg.port, "/probes?format=json").body;
          // The needles must all be in one reply; states seen one after another in different
          // replies do not count.
          return std::all_of(needles.begin(), needles.end(), [&](const std::string& n) { return Contains(body, n); });
        },
        std::chrono::seconds(30));
    // A timeout is recorded as a failure but does not stop the test: the last body is returned all
    // the same.
    EXPECT_TRUE(shown) << body << "\n" << proc->Stderr();
    return body;
  }

  std::string Page(const std::string& target) {
    BrowserResult dom = DumpDom("http://127.0.0.1:" + std::to_string(cfg.port) + target, dir.File("profile"));
    EXPECT_TRUE(dom.ok) << dom.output;
    return dom.output;
  }

  static bool Contains(const std::string& text, const std::string& needle) {
    return text.find(needle) != std::string::npos;
  }

  // The row of `server` on the overview, as the browser serialises it.
  static std::string Row(const std::string& page, const std::string& shownName) {
    // The cut begins at the name's link, not at the start of the row, and runs to the next </tr>.
    // The name has to be given as the browser writes it, with markup escaped. An unknown name
    // gives an empty string, on which the callers' HasSubstr checks fail.
    const size_t name = page.find(">" + shownName + "</a>");
    if (name == std::string::npos) return "";
    const size_t end = page.find("</tr>", name);
    return page.substr(name, end - name);
  }

  TempDir dir;
  PellorConfig cfg;
  std::unique_ptr<Process> proc;
};

SmtpServerOptions RefusingRcpt() {
  SmtpServerOptions o;
  // Each step pairs a pattern for the client's line with the reply; the empty pattern of the first
  // stands for the greeting, sent before the client speaks. Connection, EHLO and MAIL FROM
  // succeed, so the failure falls on the recipient.
  o.script = std::vector<SmtpStep>{{"", "220 refuser ESMTP"},
                                   {"EHLO localhost", "250 refuser"},
                                   {"MAIL FROM:.*", "250 2.1.0 ok"},
                                   {"RCPT TO:.*", kRefusal}};
  return o;
}

TEST_F(StatusPages, ShowEveryServersStateAndTheRefusedStepWithItsReply) {
  SmtpServerOptions delivering;
  delivering.maildir = Maildir("delivering");
  ScriptedSmtpServer mta(delivering);
  ScriptedSmtpServer refuser(RefusingRcpt());
  ScriptedSmtpServer blackHole;  // accepts every message, delivers none
  AddServer("delivering", mta);
  cfg.servers.back().maildir = delivering.maildir;
  AddServer("refusing", refuser);
  AddServer("silent", blackHole);
  ASSERT_NO_FATAL_FAILURE(Start());
  // The three states are reached at different speeds: "late" cannot show before the timeout of
  // 1500ms has passed.
  JsonOnceItShows({"\"name\":\"delivering\",\"state\":\"delivered\"", "\"name\":\"refusing\",\"state\":\"failed_send\"",
                   "\"name\":\"silent\",\"state\":\"late\""});

  const std::string overview = Page("/probes");
  EXPECT_THAT(overview, HasSubstr("<title>pellor: probes</title>"));
  // The class carries the state's raw name, as in the JSON, and the cell text its readable form;
  // the two differ, as in failed_send and "failed send".
  EXPECT_THAT(Row(overview, "delivering"), HasSubstr("class=\"state-delivered\">delivered in time"));
  EXPECT_THAT(Row(overview, "refusing"), HasSubstr("class=\"state-failed_send\">failed send"));
  EXPECT_THAT(Row(overview, "silent"), HasSubstr("class=\"state-late\">late"));
  for (const char* name : {"delivering", "refusing", "silent"}) {
    SCOPED_TRACE(name);
    EXPECT_THAT(Row(overview, name), HasSubstr("<svg class=\"chart\""));
    EXPECT_THAT(overview, HasSubstr(std::string("<a href=\"/probes/") + name + "\">"));
  }
  EXPECT_THAT(Row(overview, "delivering"), ContainsRegex("<td>[0-9]+s ago</td>"));

  const std::string refused = Page("/probes/refusing");
  // The browser writes < and > in text as &lt; and &gt;, so the command and the reply are looked
  // for in that form.
  EXPECT_THAT(refused, HasSubstr("RCPT TO:&lt;nobody@example.test&gt;"));
  EXPECT_THAT(refused, HasSubstr("550 5.1.1 &lt;nobody@example.test&gt;: Recipient address rejected"));
  // The step's cells span two rows because the envelope holds two exchanges here: the accepted
  // MAIL FROM and the refused RCPT TO.
  EXPECT_THAT(refused, ContainsRegex("<td rowspan=\"2\">envelope</td><td rowspan=\"2\">failed</td>"));
  const std::string delivered = Page("/probes/delivering");
  EXPECT_THAT(delivered, HasSubstr(delivering.maildir + "/new/"));
  EXPECT_THAT(delivered, HasSubstr(", removed, by the poller"));

  BrowserResult shot = Screenshot("http://127.0.0.1:" + std::to_string(cfg.port) + "/probes?refresh=1",
                                  dir.File("probes.png"), dir.File("profile"));
  ASSERT_TRUE(shot.ok) << shot.output;
  EXPECT_GT(fs::file_size(dir.File("probes.png")), 1000u);
}

// A server that quotes the AUTH line back in its refusal, and one that
// takes the login: neither the password nor the AUTH payload shows, in any
// form, on any page, HTML or JSON. The first one's name is markup.
TEST_F(StatusPages, SecretsNeverShowAndOutsideTextIsEscaped) {
  SmtpServerOptions echoing;
  // The refusal quotes the payload and the bare password, so masking has to cover what the server
  // says as well as the command the binary sent.
  echoing.script = std::vector<SmtpStep>{
      {"", "220 echo ESMTP"},
      {"EHLO localhost", "250-echo\r\n250 AUTH PLAIN"},
      {"AUTH PLAIN .*", std::string("535 5.7.8 AUTH PLAIN ") + kAuthPayload + " (" + kPassword + ") rejected"},
      {"\\*", "501 5.7.0 cancelled"},
      {"QUIT", "221 bye"}};
  ScriptedSmtpServer echo(echoing);
  SmtpServerOptions delivering;
  delivering.maildir = Maildir("accepting");
  ScriptedSmtpServer mta(delivering);
  AddServer(kScriptName, echo, kCredentials);
  AddServer("accepting", mta, kCredentials);
  cfg.servers.back().maildir = delivering.maildir;
  ASSERT_NO_FATAL_FAILURE(Start());
  // The first needle leaves out the name, since its markup appears in the JSON in an escaped form
  // that this test does not spell out.
  JsonOnceItShows({"\"state\":\"failed_send\"", "\"name\":\"accepting\",\"state\":\"delivered\""});

  // The angle brackets and parentheses are percent-encoded but the slash is not, so the route must
  // accept a name that contains one.
  const std::string scriptPath = "/probes/%3Cscript%3Ealert%281%29%3C/script%3E";
  // Filled in the order of the targets, and the checks below index it: 0 and 1 are the overview, 2
  // and 3 the server named by markup, 4 and 5 "accepting", each as HTML and then JSON.
  std::vector<std::string> bodies;
  for (const std::string& target :
       {std::string("/probes"), std::string("/probes?format=json"), scriptPath, scriptPath + "?format=json",
        std::string("/probes/accepting"), std::string("/probes/accepting?format=json")}) {
    HttpReply r = HttpGet(kHost, cfg.port, target);
    EXPECT_EQ(r.status, 200) << target;
    bodies.push_back(r.body);
  }
  for (const std::string& body : bodies) {
    EXPECT_THAT(body, Not(HasSubstr(kPassword)));
    EXPECT_THAT(body, Not(HasSubstr(kAuthPayload)));
    EXPECT_THAT(body, Not(HasSubstr(kPasswordBase64)));
    // Holds for the JSON bodies too, so the name may not appear raw there either.
    EXPECT_THAT(body, Not(HasSubstr(kScriptName)));
  }
  EXPECT_THAT(bodies[2], HasSubstr("AUTH PLAIN ***"));
  // Two separate secrets are masked: the first *** replaces the payload, the one in parentheses
  // the password. The rest of the reply stays readable.
  EXPECT_THAT(bodies[2], HasSubstr("535 5.7.8 AUTH PLAIN *** (***) rejected"));
  // In the JSON the reply text begins after the status code, so 535 is not part of it.
  EXPECT_THAT(bodies[3], HasSubstr("\"reply\":\"5.7.8 AUTH PLAIN *** (***) rejected\""));
  // A login that succeeds is masked like a refused one.
  EXPECT_THAT(bodies[4], HasSubstr("AUTH PLAIN ***"));

  // In the browser the name is text, not an element.
  for (const std::string& target : {std::string("/probes"), scriptPath}) {
    const std::string page = Page(target);
    EXPECT_THAT(page, HasSubstr("&lt;script&gt;alert(1)&lt;/script&gt;"));
    // Had the name been parsed as an element, the browser would write it back as a raw script tag,
    // which this would find.
    EXPECT_THAT(page, Not(HasSubstr(kScriptName)));
  }
}

}  // namespace
