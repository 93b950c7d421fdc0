# Programs for the simulated site's tests: the row patterns of zarneo.cfg run through the real
# HTML matcher over pages the site served.
add_executable(site_mlex_check ${CMAKE_CURRENT_SOURCE_DIR}/programs/site_mlex_check.cpp)
target_link_libraries(site_mlex_check PRIVATE kvlib)
