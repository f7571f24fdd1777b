# The workbook readers: cell storage, cell text, the .xlsx and .ods readers,
# the reader facade, and replays over real-world and fuzzer-found files.
set(velmora_reader_fixtures ${PROJECT_SOURCE_DIR}/tests/data/spreadsheet/readers)

velmora_add_test(TestSheetCells
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/TestSheetCells.cpp
    LIBRARIES spreadsheet
    LABELS spreadsheet)

velmora_add_test(TestCellText
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/TestCellText.cpp
    LIBRARIES spreadsheet
    LABELS spreadsheet)
