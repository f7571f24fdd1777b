# The .xls reader: its compound file layer, its BIFF records on fixtures and
# built records, every public real-world .xls file, and replays of files that
# once crashed it under the fuzzer.
set(velmora_xls_test_dir ${CMAKE_CURRENT_SOURCE_DIR}/xls)
set(velmora_xls_fixtures ${PROJECT_SOURCE_DIR}/tests/data/spreadsheet/xls)

add_library(xlstestbuilder STATIC ${velmora_xls_test_dir}/XlsTestBuilder.cpp ${velmora_xls_test_dir}/XlsTestBuilder.h)
target_include_directories(xlstestbuilder PUBLIC ${velmora_xls_test_dir})
target_link_libraries(xlstestbuilder PUBLIC Qt6::Core)

velmora_add_test(TestXlsCompoundFile
    SOURCES ${velmora_xls_test_dir}/TestXlsCompoundFile.cpp
    LIBRARIES spreadsheet xlstestbuilder
    LABELS spreadsheet xls)
target_compile_definitions(TestXlsCompoundFile PRIVATE XLS_FIXTURE_DIR="${velmora_xls_fixtures}")

velmora_add_test(TestXlsReader
    SOURCES ${velmora_xls_test_dir}/TestXlsReader.cpp
    LIBRARIES spreadsheet xlstestbuilder
    LABELS spreadsheet xls)
target_compile_definitions(TestXlsReader PRIVATE XLS_FIXTURE_DIR="${velmora_xls_fixtures}")

velmora_add_test(TestXlsPublicWorkbooks
    SOURCES ${velmora_xls_test_dir}/TestXlsPublicWorkbooks.cpp
    LIBRARIES spreadsheet
    LABELS spreadsheet xls)
target_compile_definitions(TestXlsPublicWorkbooks PRIVATE
    VELMORA_PUBLIC_WORKBOOKS="${PROJECT_SOURCE_DIR}/../shared/workbooks-public")

velmora_add_test(TestXlsCrashers
    SOURCES ${velmora_xls_test_dir}/TestXlsCrashers.cpp
    LIBRARIES spreadsheet
    LABELS spreadsheet xls)
target_compile_definitions(TestXlsCrashers PRIVATE XLS_CRASHER_DIR="${velmora_xls_fixtures}/crashers")
