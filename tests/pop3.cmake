# Programs for the POP3-side tests: the listener with the in-memory test backend.
add_executable(pop3_test_server ${CMAKE_CURRENT_SOURCE_DIR}/programs/pop3_test_server.cpp)
target_link_libraries(pop3_test_server PRIVATE kvtest_support)
