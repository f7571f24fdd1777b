# The spreadsheet run end to end (workbook files into SQLite), and one staff
# list in the three workbook formats.
set(velmora_run_fixtures ${PROJECT_SOURCE_DIR}/tests/data/spreadsheet/run)

velmora_add_test(TestSpreadsheetImportRun
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/TestSpreadsheetImportRun.cpp
    LIBRARIES spreadsheet userdb Qt6::Sql
    LABELS spreadsheet)
target_compile_definitions(TestSpreadsheetImportRun PRIVATE
    VELMORA_RUN_FIXTURES="${velmora_run_fixtures}")

velmora_add_test(TestStaffListFormats
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/TestStaffListFormats.cpp
    LIBRARIES spreadsheet
    LABELS spreadsheet)
target_compile_definitions(TestStaffListFormats PRIVATE
    VELMORA_RUN_FIXTURES="${velmora_run_fixtures}")
