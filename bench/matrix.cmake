# matrix_sync_bench: one sync response of 500 rooms x (50 messages + 20 member
# events) through parsing, dispatch, the state-store updater and the program's
# handlers, against parsing the same bytes alone, in one run.
add_executable(matrix_sync_bench ${CMAKE_CURRENT_LIST_DIR}/matrix_sync_bench.cpp)
target_link_libraries(matrix_sync_bench PRIVATE tandril_app tandril_matrix benchmark::benchmark)
