# What other devices send to this one (keys/claim replies, Olm payloads)
# through the encryption machine on a real crypto store. Seeds in
# fuzz/corpus/matrix_to_device/ (replayed by matrix_tests).
add_executable(fuzz_matrix_to_device ${CMAKE_CURRENT_LIST_DIR}/matrix_to_device.cpp)
target_link_libraries(fuzz_matrix_to_device PRIVATE tandril_matrix)
target_link_options(fuzz_matrix_to_device PRIVATE -fsanitize=fuzzer)
