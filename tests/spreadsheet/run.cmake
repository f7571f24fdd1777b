# One staff list in the three workbook formats.
set(velmora_run_fixtures ${PROJECT_SOURCE_DIR}/tests/data/spreadsheet/run)

velmora_add_test(TestStaffListFormats
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/TestStaffListFormats.cpp
    LIBRARIES spreadsheet
    LABELS spreadsheet)
target_compile_definitions(TestStaffListFormats PRIVATE
    VELMORA_RUN_FIXTURES="${velmora_run_fixtures}")
