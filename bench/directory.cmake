# The directory run end to end (slapd into SQLite) beside ldapsearch; needs the
# test support (slapd test server), so it is built with the tests.
add_executable(directory_run_bench ${CMAKE_CURRENT_SOURCE_DIR}/directory_run.cpp)
target_link_libraries(directory_run_bench PRIVATE directory userdb testsupport Qt6::Core Qt6::Sql)
