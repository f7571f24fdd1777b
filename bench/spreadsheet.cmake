# Reading a generated 100,000-row .xlsx with WorkbookReader beside openpyxl.
add_executable(workbook_read_bench ${CMAKE_CURRENT_SOURCE_DIR}/workbook_read_bench.cpp)
target_link_libraries(workbook_read_bench PRIVATE spreadsheet benchsupport testsupport Qt6::Core)
target_compile_definitions(workbook_read_bench PRIVATE VELMORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

# Peak memory of reading two generated .xlsx shapes (many short shared
# strings; millions of distinct long texts) against their text.
add_executable(workbook_memory_bench ${CMAKE_CURRENT_SOURCE_DIR}/workbook_memory_bench.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/BenchZip.cpp)
target_link_libraries(workbook_memory_bench PRIVATE spreadsheet testsupport Qt6::Core PkgConfig::LIBZIP)
