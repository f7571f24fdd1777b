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

velmora_add_test(TestWorkbookReader
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/TestWorkbookReader.cpp
    LIBRARIES spreadsheet storedzip
    LABELS spreadsheet)
target_compile_definitions(TestWorkbookReader PRIVATE VELMORA_READER_FIXTURES="${velmora_reader_fixtures}"
    VELMORA_XLS_FIXTURES="${PROJECT_SOURCE_DIR}/tests/data/spreadsheet/xls")

# The public corpus lies beside the project (../shared/workbooks-public);
# its test skips when the folder is absent.
get_filename_component(velmora_public_workbooks ${PROJECT_SOURCE_DIR}/../shared/workbooks-public ABSOLUTE)
velmora_add_test(TestWorkbookCorpus
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/TestWorkbookCorpus.cpp
    LIBRARIES spreadsheet
    LABELS spreadsheet)
target_compile_definitions(TestWorkbookCorpus PRIVATE
    VELMORA_READER_FIXTURES="${velmora_reader_fixtures}"
    VELMORA_PUBLIC_WORKBOOKS="${velmora_public_workbooks}")

# StoredZip.h (with the fuzz targets) packs parts into an in-memory zip.
pkg_check_modules(VELMORA_ZLIB REQUIRED IMPORTED_TARGET zlib)
add_library(storedzip INTERFACE)
target_include_directories(storedzip INTERFACE ${PROJECT_SOURCE_DIR}/tests/fuzz)
target_link_libraries(storedzip INTERFACE PkgConfig::VELMORA_ZLIB)

velmora_add_test(TestXmlPartReader
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/TestXmlPartReader.cpp
    LIBRARIES spreadsheet storedzip
    LABELS spreadsheet)

velmora_add_test(TestOdsReader
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/TestOdsReader.cpp
    LIBRARIES spreadsheet storedzip
    LABELS spreadsheet)

# One number-format rule for every reader: the table of format codes and the
# same numbers read from an .xlsx and an .xls built here.
velmora_add_test(TestNumberFormats
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/TestNumberFormats.cpp
    LIBRARIES spreadsheet xlstestbuilder storedzip
    LABELS spreadsheet)

# Memory of a read against the text the sheet holds.
velmora_add_test(TestReaderMemory
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/TestReaderMemory.cpp
    LIBRARIES spreadsheet storedzip
    LABELS spreadsheet)
