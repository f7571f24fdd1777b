# bench_userdb: 100,000 records, run as the programs run them, into SQLite and
# PostgreSQL (it starts its own PostgreSQL server, hence testsupport).
add_executable(bench_userdb ${CMAKE_CURRENT_SOURCE_DIR}/BenchUserdb.cpp)
target_link_libraries(bench_userdb PRIVATE userdb runs testsupport benchsupport)
