# The History window's first rows of a large run beside velmora-sync history
# printing it; needs the test support, so it is built with the tests.
add_executable(window_history_bench ${CMAKE_CURRENT_SOURCE_DIR}/window_history.cpp)
target_link_libraries(window_history_bench PRIVATE shell_excel_form testsupport benchsupport)
target_compile_definitions(window_history_bench PRIVATE VELMORA_SYNC_PROGRAM="$<TARGET_FILE:velmora-sync>")
add_dependencies(window_history_bench velmora-sync)
