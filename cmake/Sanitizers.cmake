# PC_SANITIZE: builds everything under sanitizers, for the sanitizer suites
# of scripts/test.
#   address,undefined  AddressSanitizer (with LeakSanitizer) and
#                      UndefinedBehaviorSanitizer; any undefined behaviour
#                      ends the process, so the test fails
#   thread             ThreadSanitizer (needs the C11-threads shim for
#                      librdkafka, tests/support/tsan)
# ctest in such a build dir sets the sanitizers' options itself (the
# environment script below); a variable already set in the environment wins.
set(PC_SANITIZE "" CACHE STRING "Sanitizers to build with: address,undefined | thread | empty for none")

if(PC_SANITIZE)
  set(_pc_san_flags -fsanitize=${PC_SANITIZE} -fno-omit-frame-pointer)
  if(PC_SANITIZE MATCHES "undefined")
    list(APPEND _pc_san_flags -fno-sanitize-recover=undefined)
  endif()
  add_compile_options(${_pc_san_flags})
  # The checks of lock holders and thread roles (src/utils/mutex.h) run in
  # these builds too, though they keep NDEBUG.
  add_compile_definitions(PC_CHECK_THREADS=1)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # The instrumentation misleads g++'s flow analysis: -Wmaybe-uninitialized
    # then fires inside libstdc++ (std::regex, std::function) where the plain
    # build is clean. The plain build keeps the warning.
    add_compile_options(-Wno-maybe-uninitialized)
    if(PC_SANITIZE MATCHES "thread")
      # g++ warns that ThreadSanitizer does not model std::atomic_thread_fence.
      # The fences here (db::Pool's waiter count against its free list) order
      # atomics with atomics to rule out a lost wake-up; atomics never race,
      # so no report can come of the fence going unseen.
      add_compile_options(-Wno-tsan)
    endif()
  endif()
  add_link_options(-fsanitize=${PC_SANITIZE})

  set(PC_SANITIZER_ENV_SCRIPT ${PROJECT_BINARY_DIR}/sanitizer-env.cmake)
  set(PC_LSAN_SUPPRESSIONS ${PROJECT_SOURCE_DIR}/cmake/sanitizers/lsan.supp)
  set(PC_TSAN_SUPPRESSIONS ${PROJECT_SOURCE_DIR}/tests/support/tsan/tsan.supp)
  # The shim's path; the target is defined in tests/support/tsan.
  set(PC_TSAN_SHIM ${PROJECT_BINARY_DIR}/tests/support/tsan/libpc_tsan_c11_threads.so)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/sanitizers/env.cmake.in ${PC_SANITIZER_ENV_SCRIPT} @ONLY)
  # Read by ctest before the tests of the top directory and all below it.
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES ${PC_SANITIZER_ENV_SCRIPT})
endif()
