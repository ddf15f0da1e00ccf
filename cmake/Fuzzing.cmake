# Fuzz targets: one LLVMFuzzerTestOneInput per decoder of outside input.
#
# pc_add_fuzz_target(<name> SOURCES ... LIBS ...) gives
#   fuzz_<name>_replay  every build: feeds each file of the seed corpus
#                       tests/fuzz/corpus/<name>/ to the target once; the ctest
#                       entry fuzz_<name>_corpus (label unit) runs it;
#   fuzz_<name>         only with a compiler that links libFuzzer (clang with
#                       its runtime): the fuzzer itself (scripts/fuzz).
include(CheckCXXSourceCompiles)

set(PC_HAVE_LIBFUZZER OFF)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(CMAKE_REQUIRED_FLAGS -fsanitize=fuzzer)
  set(CMAKE_REQUIRED_LINK_OPTIONS -fsanitize=fuzzer)
  check_cxx_source_compiles([[
    #include <cstddef>
    #include <cstdint>
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }
  ]] PC_LIBFUZZER_LINKS)
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(PC_LIBFUZZER_LINKS)
    set(PC_HAVE_LIBFUZZER ON)
  endif()
endif()

function(pc_add_fuzz_target name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  set(corpus ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${name})
  add_executable(fuzz_${name}_replay ${F_SOURCES} ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cc)
  target_include_directories(fuzz_${name}_replay PRIVATE ${PROJECT_SOURCE_DIR}/tests/fuzz)
  target_link_libraries(fuzz_${name}_replay PRIVATE ${F_LIBS})
  add_test(NAME fuzz_${name}_corpus COMMAND fuzz_${name}_replay ${corpus})
  set_tests_properties(fuzz_${name}_corpus PROPERTIES LABELS unit TIMEOUT 120)
  if(PC_HAVE_LIBFUZZER)
    add_executable(fuzz_${name} ${F_SOURCES})
    target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/fuzz)
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS})
  endif()
endfunction()
