#pragma once
// Shell completion: the candidates for a half-typed command line, and the
// bash and zsh scripts that ask the program for them.

#include <string>
#include <vector>

#include "cli/option.h"

namespace cli {

// `words` are the arguments typed so far, the last one possibly partial.
// After an option that waits for its value: nothing (the shell then offers
// files). Otherwise the visible long options not given yet, one per line.
std::string BashCompletions(const std::vector<const Option*>& options, const std::vector<std::string>& words);

// Installs a completion function that calls "<app> --completion-bash ARGS".
std::string BashCompletionScript(const std::string& appName);

// The bash function through zsh's bash compatibility.
std::string ZshCompletionScript(const std::string& appName);

}  // namespace cli
