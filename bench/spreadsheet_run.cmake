# The spreadsheet run end to end (workbook into SQLite), and the largest
# sheet the formats allow beside a tenth of it (--largest).
add_executable(spreadsheet_run_bench
    ${CMAKE_CURRENT_SOURCE_DIR}/spreadsheet_run.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/LargestSheetBench.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/BenchStaffList.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/BenchZip.cpp)
target_link_libraries(spreadsheet_run_bench PRIVATE runs spreadsheet benchsupport testsupport Qt6::Core Qt6::Sql PkgConfig::LIBZIP)
target_compile_definitions(spreadsheet_run_bench PRIVATE VELMORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
target_compile_definitions(spreadsheet_run_bench PRIVATE VELMORA_SYNC_PROGRAM="$<TARGET_FILE:velmora-sync>")
add_dependencies(spreadsheet_run_bench velmora-sync)
