# Programs for the HTTPS end-to-end tests: karvel_fastwaits whose direct connections reach the
# simulated site on the port given as its first argument (see the program's header).
add_executable(karvel_tls_test ${CMAKE_CURRENT_SOURCE_DIR}/programs/karvel_tls_test.cpp)
target_link_libraries(karvel_tls_test PRIVATE karvel_core)
target_compile_definitions(karvel_tls_test PRIVATE KV_FASTWAITS_DIVISOR=25)
