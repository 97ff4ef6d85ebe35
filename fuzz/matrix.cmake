# libFuzzer target of the Matrix layer: sync responses and single events
# through parsing and dispatch. Seeds in fuzz/corpus/matrix_sync_response/
# (replayed by matrix_tests). The Matrix layer logs with std::source_location,
# which libstdc++ offers to clang 15 and later only: configure the fuzz build
# with clang++-16 (scripts/deps installs it).
add_executable(fuzz_matrix_sync_response ${CMAKE_CURRENT_LIST_DIR}/matrix_sync_response.cpp)
target_link_libraries(fuzz_matrix_sync_response PRIVATE tandril_matrix)
target_link_options(fuzz_matrix_sync_response PRIVATE -fsanitize=fuzzer)
# Key-query replies through the device checks and the cross-signing store, on
# a real crypto store. Seeds in fuzz/corpus/matrix_key_query/ (replayed by
# matrix_tests).
add_executable(fuzz_matrix_key_query ${CMAKE_CURRENT_LIST_DIR}/matrix_key_query.cpp)
target_link_libraries(fuzz_matrix_key_query PRIVATE tandril_matrix)
target_link_options(fuzz_matrix_key_query PRIVATE -fsanitize=fuzzer)
# Megolm plaintexts, encrypted with a real session, through the decryption of
# a room event and its checks on a real crypto store. Seeds in
# fuzz/corpus/matrix_megolm_plaintext/ (replayed by matrix_tests).
add_executable(fuzz_matrix_megolm_plaintext ${CMAKE_CURRENT_LIST_DIR}/matrix_megolm_plaintext.cpp)
target_link_libraries(fuzz_matrix_megolm_plaintext PRIVATE tandril_matrix)
target_link_options(fuzz_matrix_megolm_plaintext PRIVATE -fsanitize=fuzzer)
# The own user's cross-signing keys in a keys/query reply, checked with the
# target's own reading of the reply and its own signature verification.
# Seeds in fuzz/corpus/matrix_server_identity/ (replayed by matrix_tests).
add_executable(fuzz_matrix_server_identity ${CMAKE_CURRENT_LIST_DIR}/matrix_server_identity.cpp)
target_link_libraries(fuzz_matrix_server_identity PRIVATE tandril_matrix)
target_link_options(fuzz_matrix_server_identity PRIVATE -fsanitize=fuzzer)
