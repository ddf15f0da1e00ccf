# Run at build time (cmake -P): writes the build stamps into OUT, touching the
# file only when its text changes.
#   -DSRC=<source dir> -DOUT=<file> -DTOOLCHAIN=<compiler version target>
#   -DVERSION=<the project's version, for a build outside a git checkout>
execute_process(COMMAND git -C "${SRC}" rev-parse --short=8 HEAD
                OUTPUT_VARIABLE hash RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0 OR hash STREQUAL "")
  set(hash "unknown (not built from a git checkout)")
endif()
# The version: the nearest tag and the commits since it, or the commit alone
# without a tag ("-dirty" with changes not committed).
execute_process(COMMAND git -C "${SRC}" describe --tags --always --dirty
                OUTPUT_VARIABLE described RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0 OR described STREQUAL "")
  set(described "${VERSION}")
endif()
string(TIMESTAMP built "%Y%m%d.%H%M%S")
string(TIMESTAMP built_iso "%Y-%m-%dT%H:%M:%SZ" UTC)
set(text "// Generated at build time.\n#include \"manager/build_info.h\"\nnamespace manager {\nconst char* const GITHASH = \"${hash}\";\nconst char* const BUILDTIME = \"${built}\";\nconst char* const BUILDTIME_ISO = \"${built_iso}\";\nconst char* const VERSION = \"${described}\";\nconst char* const TOOLCHAIN = \"${TOOLCHAIN}\";\n}  // namespace manager\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
