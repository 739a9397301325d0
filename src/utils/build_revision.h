#pragma once
// What the program was built from: the git revision of the source tree
// ("unknown" when it was not a checkout) and the compiler ("GNU 12.2.0").
// Filled in at build time.

namespace utils {

extern const char* const kBuildRevision;
extern const char* const kBuildCompiler;

}  // namespace utils
