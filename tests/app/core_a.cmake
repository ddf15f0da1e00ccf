# Tests of the store layout, the product cache, the login2 and promotion
# handlers.
pc_add_test(app_core_a_unit_test LABEL unit
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/login2_decode_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/promotion_values_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/product_map_test.cc
  LIBS pc_app)

# Against a private MariaDB server holding the store's tables.
pc_add_test(app_core_a_integration_test LABEL integration
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/store_fixture.cc
    ${CMAKE_CURRENT_LIST_DIR}/product_lookup_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/promotion_handler_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/login2_handler_test.cc
  LIBS pc_app pc_test_mariadb)
