# velmora-sync beside the run layer (slapd and workbook into SQLite); needs
# the test support (slapd test server), so it is built with the tests.
add_executable(velmora_sync_bench ${CMAKE_CURRENT_SOURCE_DIR}/velmora_sync.cpp)
target_link_libraries(velmora_sync_bench PRIVATE runs testsupport Qt6::Core)
target_compile_definitions(velmora_sync_bench PRIVATE VELMORA_SYNC_PROGRAM="$<TARGET_FILE:velmora-sync>")
add_dependencies(velmora_sync_bench velmora-sync)
