# Tests of the login and enter/exit handlers, user synchronisation and the
# per-user lock.
pc_add_test(app_core_b_unit_test LABEL unit
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/login_decode_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/enterexit_tally_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/sync_profile_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/user_lock_test.cc
  LIBS pc_app)

# Against a private MariaDB and the account-service stand-in.
pc_add_test(app_core_b_integration_test LABEL integration
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/sync_env.cc
    ${CMAKE_CURRENT_LIST_DIR}/sync_user_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/login_handler_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/enterexit_handler_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/user_lock_lost_update_test.cc
  LIBS pc_app pc_test_mariadb pc_test_account_stub)
target_compile_definitions(app_core_b_integration_test PRIVATE PC_SOURCE_DIR="${CMAKE_CURRENT_LIST_DIR}/../..")
