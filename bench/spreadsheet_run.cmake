# The spreadsheet run end to end (workbook into SQLite).
add_executable(spreadsheet_run_bench ${CMAKE_CURRENT_SOURCE_DIR}/spreadsheet_run.cpp)
target_link_libraries(spreadsheet_run_bench PRIVATE runs Qt6::Core Qt6::Sql)
target_compile_definitions(spreadsheet_run_bench PRIVATE VELMORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
target_compile_definitions(spreadsheet_run_bench PRIVATE VELMORA_SYNC_PROGRAM="$<TARGET_FILE:velmora-sync>")
add_dependencies(spreadsheet_run_bench velmora-sync)
