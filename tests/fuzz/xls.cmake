# The .xls reader's fuzz targets (included by tests/fuzz/CMakeLists.txt):
#   FuzzXlsFile    the input is a whole .xls file
#   FuzzXlsStream  the input is a workbook stream (first byte: 0 BIFF8, 1 BIFF5)
# Seeds:
#   mkdir -p build/fuzz/seeds/xls-file build/fuzz/seeds/xls-stream
#   cp tests/data/spreadsheet/xls/*.xls ../shared/workbooks-public/*.xls build/fuzz/seeds/xls-file/
#   build/fuzz/tests/fuzz/XlsSeedStreams build/fuzz/seeds/xls-stream build/fuzz/seeds/xls-file/*.xls
#   build/fuzz/tests/fuzz/FuzzXlsFile build/fuzz/seeds/xls-file -max_total_time=600 -rss_limit_mb=2048
# A crasher goes to tests/data/spreadsheet/xls/crashers/ (as an .xls file, or
# as a .biff stream for FuzzXlsStream), where TestXlsCrashers replays it.
velmora_add_fuzzer(FuzzXlsFile ${CMAKE_CURRENT_SOURCE_DIR}/xls/FuzzXlsFile.cpp)
velmora_add_fuzzer(FuzzXlsStream ${CMAKE_CURRENT_SOURCE_DIR}/xls/FuzzXlsStream.cpp)

add_executable(XlsSeedStreams ${CMAKE_CURRENT_SOURCE_DIR}/xls/XlsSeedStreams.cpp)
target_link_libraries(XlsSeedStreams PRIVATE spreadsheet)
