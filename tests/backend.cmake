# Programs for the webmail backend's end-to-end tests: karvel with every long wait divided by
# 25 (a 500-second pause takes 20 s, an HTTP time-out of 14 s takes 560 ms).
add_executable(karvel_fastwaits ${CMAKE_CURRENT_SOURCE_DIR}/programs/karvel_fastwaits.cpp)
target_link_libraries(karvel_fastwaits PRIVATE karvel_core)
target_compile_definitions(karvel_fastwaits PRIVATE KV_FASTWAITS_DIVISOR=25)
