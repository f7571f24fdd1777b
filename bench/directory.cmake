# The directory run end to end (slapd into SQLite) beside ldapsearch; needs the
# test support (slapd test server), so it is built with the tests.
add_library(benchdirectory STATIC ${CMAKE_CURRENT_SOURCE_DIR}/BenchDirectory.cpp
                                  ${CMAKE_CURRENT_SOURCE_DIR}/BenchDirectory.h)
target_include_directories(benchdirectory PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(benchdirectory PUBLIC foundation testsupport)
add_executable(directory_run_bench ${CMAKE_CURRENT_SOURCE_DIR}/directory_run.cpp)
target_link_libraries(directory_run_bench PRIVATE runs benchdirectory benchsupport testsupport Qt6::Core Qt6::Sql)

# The same runs through the windows, offscreen.
add_executable(window_run_bench_excel ${CMAKE_CURRENT_SOURCE_DIR}/window_run_excel.cpp
                                      ${CMAKE_CURRENT_SOURCE_DIR}/WindowBench.h)
target_link_libraries(window_run_bench_excel PRIVATE shell_excel_form testsupport)
add_executable(window_run_bench_ad ${CMAKE_CURRENT_SOURCE_DIR}/window_run_ad.cpp
                                   ${CMAKE_CURRENT_SOURCE_DIR}/WindowBench.h)
target_link_libraries(window_run_bench_ad PRIVATE shell_ad_form benchdirectory testsupport)

# The walk of nested groups beside the one search of the same members.
add_executable(nested_walk_bench ${CMAKE_CURRENT_SOURCE_DIR}/nested_walk.cpp)
target_link_libraries(nested_walk_bench PRIVATE runs benchdirectory benchsupport testsupport Qt6::Core)
