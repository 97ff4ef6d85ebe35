# The logger's cost when the level is off (against a bare loop) and when on.
add_executable(logging_bench ${CMAKE_CURRENT_SOURCE_DIR}/logging_bench.cpp)
target_link_libraries(logging_bench PRIVATE tandril_logging benchmark::benchmark)
