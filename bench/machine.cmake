# machine_bench: the encryption machine through its entry points, one case a
# run (a sync response of 1,000 room keys and 1,000 room events, the encrypt
# operation, a share to 1,000 devices), figures printed for bench/machine_ab.
add_executable(machine_bench ${CMAKE_CURRENT_LIST_DIR}/machine_bench.cpp)
target_link_libraries(machine_bench PRIVATE tandril_matrix)
target_include_directories(machine_bench PRIVATE ${PROJECT_SOURCE_DIR})
