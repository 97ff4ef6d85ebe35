# The state store's hot write (member upsert from the sync) through our
# database layer against the same SQL on the bare SQLite C API, in one run.
add_executable(store_bench ${CMAKE_CURRENT_LIST_DIR}/store_bench.cpp)
target_link_libraries(store_bench PRIVATE tandril_store SQLite::SQLite3 benchmark::benchmark)
