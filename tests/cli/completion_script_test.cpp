#include "cli/completion.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

// Runs a bash script and gives what it printed.
std::string RunBash(const std::string& script) {
  std::string dir = std::filesystem::temp_directory_path() / "pellor-cli-XXXXXX";
  if (!mkdtemp(dir.data())) return "mkdtemp failed";
  std::string file = dir + "/script.sh";
  // The temporary stream closes at the end of this statement, so the script is written out before
  // bash opens it.
  std::ofstream(file) << script;
  std::string out;
  if (FILE* pipe = popen(("bash --norc --noprofile " + file + " 2>&1").c_str(), "r")) {
    char buffer[256];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    pclose(pipe);
  }
  std::filesystem::remove_all(dir);
  return out;
}

}  // namespace

TEST(CliCompletionScript, BashAsksTheProgramWithTheTypedWords) {
  if (system("command -v bash >/dev/null 2>&1") != 0) GTEST_SKIP() << "no bash";
  // A shell function stands in for the program: it records its arguments
  // and offers two options, of which compgen keeps the matching one.
  std::string script = cli::BashCompletionScript("my-tool") + R"(
my-tool() { printf '[%s]' "$@" >&2; echo >&2; printf -- '--name\n--path\n'; }
COMP_WORDS=(my-tool -v --pa)
COMP_CWORD=2
_my_tool_bash_autocomplete
echo "reply=${COMPREPLY[*]}"
complete -p my-tool
)";
  std::string out = RunBash(script);
  EXPECT_NE(out.find("[--completion-bash][-v][--pa]\n"), std::string::npos) << out;
  EXPECT_NE(out.find("reply=--path\n"), std::string::npos) << out;
  EXPECT_NE(out.find("complete -o default -F _my_tool_bash_autocomplete my-tool"), std::string::npos) << out;
}

TEST(CliCompletionScript, ZshLoadsTheBashFunction) {
  std::string zsh = cli::ZshCompletionScript("tool");
  // Searching backwards from position 0 can match only there, which makes this a prefix check.
  EXPECT_EQ(zsh.rfind("#compdef tool\n", 0), 0u);
  EXPECT_NE(zsh.find("bashcompinit"), std::string::npos);
  EXPECT_NE(zsh.find(cli::BashCompletionScript("tool")), std::string::npos);
}
