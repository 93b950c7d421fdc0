# The MIME parser's dump tool: the IMAP answers for one message file, for the comparison with a
# reference server (tests/e2e/test_mime_oracle.py).
add_executable(mime_dump ${CMAKE_CURRENT_SOURCE_DIR}/programs/mime_dump.cpp)
target_link_libraries(mime_dump PRIVATE kvmime)
