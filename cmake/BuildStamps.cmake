# Run at build time (cmake -P): writes the build stamps into OUT, touching the
# file only when its text changes.
#   -DSRC=<source dir> -DOUT=<file> -DTOOLCHAIN=<compiler version target>
execute_process(COMMAND git -C "${SRC}" rev-parse --short=8 HEAD
                OUTPUT_VARIABLE hash RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0 OR hash STREQUAL "")
  set(hash "unknown (not built from a git checkout)")
endif()
string(TIMESTAMP built "%Y%m%d.%H%M%S")
set(text "// Generated at build time.\n#include \"manager/build_info.h\"\nnamespace manager {\nconst char* const GITHASH = \"${hash}\";\nconst char* const BUILDTIME = \"${built}\";\nconst char* const TOOLCHAIN = \"${TOOLCHAIN}\";\n}  // namespace manager\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
