# The fuzz build (make fuzz): clang 14, every library instrumented for
# libFuzzer's coverage and checked by AddressSanitizer and UBSan, so a fault
# anywhere under a target stops the run. The targets themselves link
# -fsanitize=fuzzer (fuzz/CMakeLists.txt).
set(CMAKE_CXX_COMPILER clang++-14)
# -O1 keeps the runs fast and the stacks readable; Debug keeps assertions on.
# The shared warning list names g++-only warnings, which clang must not
# turn into errors; compat/ stands in for a header clang 14 cannot compile.
# UBSan's function-type check is left out: clang 14 fails to compile it into
# coroutines ("Cannot represent a difference across sections").
set(CMAKE_CXX_FLAGS_INIT
    "-O1 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined \
-fno-omit-frame-pointer -Wno-unknown-warning-option -isystem ${CMAKE_CURRENT_LIST_DIR}/compat")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fsanitize=address,undefined")
set(CMAKE_BUILD_TYPE Debug CACHE STRING "")
