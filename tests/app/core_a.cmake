# Tests of the store layout, the product cache, the login2 and promotion
# handlers.
pc_add_test(app_core_a_unit_test LABEL unit
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/login2_decode_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/promotion_values_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/product_map_test.cc
  LIBS pc_app)
