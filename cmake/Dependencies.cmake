# Imported targets for the Debian packages the project builds on. Every
# package target links these by their dep:: names only.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(fmt REQUIRED)
find_package(CURL REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)

pkg_check_modules(RDKAFKA REQUIRED IMPORTED_TARGET rdkafka)
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)

add_library(dep::threads ALIAS Threads::Threads)
add_library(dep::crypto ALIAS OpenSSL::Crypto)
add_library(dep::json ALIAS nlohmann_json::nlohmann_json)
add_library(dep::fmt ALIAS fmt::fmt)
add_library(dep::curl ALIAS CURL::libcurl)
add_library(dep::rdkafka ALIAS PkgConfig::RDKAFKA)
add_library(dep::mariadb ALIAS PkgConfig::MARIADB)

if(TARGET yaml-cpp::yaml-cpp)
  add_library(dep::yaml ALIAS yaml-cpp::yaml-cpp)
else()
  add_library(dep_yaml INTERFACE)
  target_link_libraries(dep_yaml INTERFACE yaml-cpp)
  add_library(dep::yaml ALIAS dep_yaml)
endif()

# libbacktrace (shipped with gcc) gives function, file and line per frame of
# the binaries built with -g.
find_library(LIBBACKTRACE backtrace PATHS /usr/lib/gcc/x86_64-linux-gnu/12 REQUIRED)
add_library(dep_backtrace INTERFACE)
target_link_libraries(dep_backtrace INTERFACE ${LIBBACKTRACE})
# Its header sits in gcc's own include directory, which only gcc searches.
# Other compilers (clang for the fuzzers) look there last, after their own
# copies of the headers that directory also holds.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  get_filename_component(_pc_backtrace_dir ${LIBBACKTRACE} DIRECTORY)
  target_compile_options(dep_backtrace INTERFACE -idirafter ${_pc_backtrace_dir}/include)
endif()
add_library(dep::backtrace ALIAS dep_backtrace)
