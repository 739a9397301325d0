/*
 * Checks the command-line parser through tables of argument lists, each run against a newly
 * registered set of options. Registration returns pointers, and a parse writes its results through
 * them, so the tests read values from there after TryParse. TryParse reports exit code, output and
 * error text without ending the process, which lets most cases run in place. Parse does print and
 * exit, so its failing and help paths run in death tests. The remaining tests cover help, the man
 * page, completion and mistakes made while registering options.
 */
#include "cli/parser.h"

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>

using namespace std::chrono_literals;

namespace {

// A parser with one option of each kind, as a program would register them.
struct TestOptions {
  // Messages and usage are expected to say "tool", the last part of this path.
  cli::Parser parser{"/usr/local/bin/tool"};
  std::string* name = parser.Text("name", 'n', "A name");
  std::string* path = parser.Text("path", 0, "A path", "/etc/tool.yaml");
  bool* verbose = parser.Switch("verbose", 'v', "Talk more");
  int64_t* count = parser.Integer("count", 'k', "How many", "100");
  utils::Duration* wait = parser.Duration("wait", 'w', "How long", "1s");
  TestOptions() { parser.SetShort("help", 'h'); }
};

// The defaults repeat those registered in TestOptions, so a case lists only what its arguments
// change and {} means nothing changed. Change both together.
struct Values {
  std::string name{};
  std::string path = "/etc/tool.yaml";
  bool verbose = false;
  int64_t count = 100;
  utils::Duration wait = 1s;
  bool operator==(const Values&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so a failed comparison shows readable
// fields.
void PrintTo(const Values& v, std::ostream* os) {
  *os << "{name=" << v.name << " path=" << v.path << " verbose=" << v.verbose << " count=" << v.count
      << " wait=" << v.wait.count() << "ns}";
}

}  // namespace

// Short switches can be bundled, and the first option that takes a value consumes the rest: "-vnx"
// sets verbose, then name to "x". A long option splits at its first '=', so "--name=x=y" gives
// "x=y". Integers accept decimal and exponent forms and drop the fraction towards zero: 3.9 gives
// 3 and -3.9 gives -3.
TEST(CliParser, FollowsTheOptionConventions) {
  struct Case {
    std::vector<std::string> args;
    Values want;
  } cases[] = {
      {{}, {}},
      {{"--name", "x"}, {.name = "x"}},
      {{"--name=x=y"}, {.name = "x=y"}},
      {{"--name="}, {.name = ""}},
      {{"-n", "x"}, {.name = "x"}},
      {{"-nx"}, {.name = "x"}},
      {{"-vnx"}, {.name = "x", .verbose = true}},
      {{"-v", "-k", "7"}, {.verbose = true, .count = 7}},
      {{"--verbose"}, {.verbose = true}},
      {{"--no-verbose"}, {.verbose = false}},
      {{"--verbose=false"}, {.verbose = false}},
      {{"--no-verbose=false"}, {.verbose = true}},
      {{"--count=3.9"}, {.count = 3}},
      {{"--count", "-3.9"}, {.count = -3}},
      {{"--count=1e3"}, {.count = 1000}},
      {{"--count=+9223372036854775807"}, {.count = INT64_MAX}},
      {{"--wait", "1.5s"}, {.wait = 1500ms}},
      {{"-w-1m"}, {.wait = -1min}},
      {{"--path", "-"}, {.path = "-"}},
      {{"--name", "", "--path", "a b"}, {.name = "", .path = "a b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    TestOptions t;
    cli::ParseOutcome outcome = t.parser.TryParse(c.args);
    EXPECT_TRUE(outcome.Continue()) << outcome.err;
    // Joining both texts checks in one go that a successful parse prints nothing on either.
    EXPECT_EQ(outcome.out + outcome.err, "");
    EXPECT_EQ((Values{*t.name, *t.path, *t.verbose, *t.count, *t.wait}), c.want);
  }
}

// Both parses share one parser, so a count of 5 left over from the first would show up in the
// second.
TEST(CliParser, EveryParseStartsFromTheDefaults) {
  TestOptions t;
  ASSERT_TRUE(t.parser.TryParse({"--count=5", "-v", "--name=x"}).Continue());
  ASSERT_TRUE(t.parser.TryParse({}).Continue());
  EXPECT_EQ((Values{*t.name, *t.path, *t.verbose, *t.count, *t.wait}), Values{});
}

// A value error names the flag as typed ("-k" or "--count"), while a repeat names the option by
// its long name, even when one use was "-nb". The negated form exists for switches only, hence
// "--no-name" is unknown. 9223372036854775808 is one above INT64_MAX and must be refused, not
// wrapped.
TEST(CliParser, ReportsEachErrorOnOneLine) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--foo"}, "unknown long flag '--foo'"},
      {{"--foo=1"}, "unknown long flag '--foo'"},
      {{"--no-name"}, "unknown long flag '--no-name'"},
      {{"--Name=x"}, "unknown long flag '--Name'"},
      {{"-x"}, "unknown short flag '-x'"},
      {{"-vx"}, "unknown short flag '-x'"},
      {{"-\xC3\xA9"}, "unknown short flag '-\xC3\xA9'"},
      {{"--name"}, "expected argument for flag '--name'"},
      {{"--name", "--verbose"}, "expected argument for flag '--name'"},
      {{"-n"}, "expected argument for flag '-n'"},
      {{"-vn", "-k"}, "expected argument for flag '-n'"},
      {{"extra"}, "unexpected argument 'extra'"},
      {{"-"}, "unexpected argument '-'"},
      {{"--", "--name"}, "unexpected argument '--name'"},
      {{"--name=a", "--name=b"}, "flag 'name' cannot be repeated"},
      {{"--name=a", "-nb"}, "flag 'name' cannot be repeated"},
      {{"--verbose", "--no-verbose"}, "flag 'verbose' cannot be repeated"},
      {{"-vv"}, "flag 'verbose' cannot be repeated"},
      {{"--count=ten"}, "invalid value for flag '--count': invalid number \"ten\""},
      {{"-k", "0x10"}, "invalid value for flag '-k': invalid number \"0x10\""},
      {{"--count=1e19"}, "invalid value for flag '--count': number \"1e19\" out of range"},
      {{"--count=9223372036854775808"},
       "invalid value for flag '--count': number \"9223372036854775808\" out of range"},
      {{"--wait=5"}, "invalid value for flag '--wait': time: missing unit in duration \"5\""},
      {{"--verbose=maybe"}, "invalid value for flag '--verbose': invalid boolean \"maybe\""},
      // Errors win over help: the command line is checked as a whole first.
      {{"--help", "--foo"}, "unknown long flag '--foo'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    TestOptions t;
    cli::ParseOutcome outcome = t.parser.TryParse(c.args);
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, std::string("tool: error: ") + c.message + ", try --help\n");
  }
}

// Help goes to the error text but exits with 0. An option too wide for the name column puts its
// description on the next line.
TEST(CliParser, HelpShowsTheVisibleOptionsInRegistrationOrder) {
  TestOptions t;
  t.parser.Text("a-very-long-option-name", 0, "Wide");
  const std::string usage =
      "usage: tool [<flags>]\n"
      "\n"
      "Flags:\n"
      "  -h, --help         Show context-sensitive help (also try --help-long and --help-man).\n"
      "  -n, --name=NAME    A name\n"
      "      --path=PATH    A path (default: /etc/tool.yaml)\n"
      "  -v, --verbose      Talk more\n"
      "  -k, --count=COUNT  How many (default: 100)\n"
      "  -w, --wait=WAIT    How long (default: 1s)\n"
      "      --a-very-long-option-name=A_VERY_LONG_OPTION_NAME\n"
      "                     Wide\n"
      "\n";
  // One parser serves all four spellings. The last one also sets count to 2, yet the usage must
  // still show the registered default of 100.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"--help-long"}, {"-vh", "--count=2"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    cli::ParseOutcome outcome = t.parser.TryParse(args);
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, usage);
  }
  // Help is a switch like the others, so its negated form is accepted and parsing carries on.
  EXPECT_TRUE(t.parser.TryParse({"--no-help"}).Continue());
}

// Unlike the help text, the man page goes to standard output. Dashes in option names are expected
// with a backslash before them.
TEST(CliParser, WritesAManPage) {
  TestOptions t;
  cli::ParseOutcome outcome = t.parser.TryParse({"--help-man"});
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.out.rfind(".TH \"TOOL\" \"1\"\n", 0), 0u) << outcome.out;
  EXPECT_NE(outcome.out.find(".TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\n"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find(".TP\n\\fB\\-\\-path\\fR=\\fIPATH\\fR\nA path (default: /etc/tool.yaml)\n"),
            std::string::npos)
      << outcome.out;
  EXPECT_EQ(outcome.out.find("\\fB\\-\\-help\\-long"), std::string::npos) << "hidden options stay hidden";
}

// The last word is the one being typed. "--na" still yields the full list, since narrowing it is
// left to the shell script. Options already used drop out: after "-n x -v", name and verbose are
// gone. When an option still waits for its value, as path does or k in "-vk", nothing is offered.
// Unknown flags and stray arguments cause no error here.
TEST(CliParser, CompletesHalfTypedCommandLines) {
  struct Case {
    std::vector<std::string> words;
    const char* want;
  } cases[] = {
      {{"--completion-bash"}, "--help\n--name\n--path\n--verbose\n--count\n--wait\n"},
      {{"--completion-bash", "--na"}, "--help\n--name\n--path\n--verbose\n--count\n--wait\n"},
      {{"-n", "x", "-v", "--completion-bash", "--"}, "--help\n--path\n--count\n--wait\n"},
      {{"--completion-bash", "--path", ""}, ""},
      {{"--completion-bash", "-vk", ""}, ""},
      {{"--completion-bash", "--bogus", "extra", ""}, "--help\n--name\n--path\n--verbose\n--count\n--wait\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    TestOptions t;
    cli::ParseOutcome outcome = t.parser.TryParse(c.words);
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.out, c.want);
  }
}

TEST(CliParser, ParseWritesAndExits) {
  // The statement runs in a child process, and the pattern is matched against what that child
  // wrote to stderr.
  EXPECT_EXIT(TestOptions().parser.Parse({"--bogus"}), testing::ExitedWithCode(1),
              "^tool: error: unknown long flag '--bogus', try --help\n$");
  EXPECT_EXIT(TestOptions().parser.Parse({"-h"}), testing::ExitedWithCode(0), "^usage: tool \\[<flags>\\]\n");
  // A valid command line must return to the caller instead of exiting. The first argv entry is the
  // program path and is not parsed as an argument.
  TestOptions t;
  std::string program = "/opt/x/tool", flag = "-nvalue";
  char* argv[] = {program.data(), flag.data(), nullptr};
  t.parser.Parse(2, argv);
  EXPECT_EQ(*t.name, "value");
}

// Names must be unique, and a short name can be given only to an existing option: 'z' is free, so
// that call fails because of "nothing". Default texts are parsed at registration, so "5" without a
// unit throws before any command line is seen.
TEST(CliParser, RegistrationMistakesThrow) {
  TestOptions t;
  EXPECT_THROW(t.parser.Text("name", 0, "again"), std::logic_error);
  EXPECT_THROW(t.parser.Switch("other", 'v', "short name taken"), std::logic_error);
  EXPECT_THROW(t.parser.SetShort("help", 'n'), std::logic_error);
  EXPECT_THROW(t.parser.SetShort("nothing", 'z'), std::logic_error);
  EXPECT_THROW(t.parser.Duration("bad", 0, "bad default", "5"), std::invalid_argument);
  EXPECT_THROW(t.parser.Integer("bad2", 0, "bad default", "x"), std::invalid_argument);
}
