# The command-line parser: argument lists made of NUL-separated fuzz bytes.
add_executable(fuzz_flags ${CMAKE_CURRENT_LIST_DIR}/flags_fuzz.cpp)
target_link_libraries(fuzz_flags PRIVATE tandril_app)
target_link_options(fuzz_flags PRIVATE -fsanitize=fuzzer)
