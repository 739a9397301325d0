# Run at every build (cmake -P): writes OUT with the git revision of SOURCE,
# "unknown" outside a checkout, and touches it only when the text changes, so
# a build without a new commit recompiles nothing.
execute_process(COMMAND git -C ${SOURCE} rev-parse --short=12 HEAD
                OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
if(failed OR revision STREQUAL "")
  set(revision unknown)
endif()
set(text "// Written by cmake/revision.cmake at build time.\n#include \"utils/build_revision.h\"\n\nnamespace utils {\nconst char* const kBuildRevision = \"${revision}\";\nconst char* const kBuildCompiler = \"${COMPILER}\";\n}  // namespace utils\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
