# Tests of the login and enter/exit handlers, user synchronisation and the
# per-user lock.
pc_add_test(app_core_b_unit_test LABEL unit
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/login_decode_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/enterexit_tally_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/sync_profile_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/user_lock_test.cc
  LIBS pc_app)
