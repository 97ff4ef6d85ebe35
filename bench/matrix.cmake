# matrix_sync_bench: one sync response of --rooms=N rooms x (50 messages + 20
# member events) through indexing, dispatch, the state-store updater and the
# program's handlers, against the same over one parsed document, in one run.
add_executable(matrix_sync_bench ${CMAKE_CURRENT_LIST_DIR}/matrix_sync_bench.cpp)
target_link_libraries(matrix_sync_bench PRIVATE tandril_app tandril_matrix benchmark::benchmark)

# devices_bench: a key-query reply of 1000 devices through the device checks
# and the device-list store, against one Ed25519 verification, in one run.
add_executable(devices_bench ${CMAKE_CURRENT_LIST_DIR}/devices_bench.cpp)
target_link_libraries(devices_bench PRIVATE tandril_matrix benchmark::benchmark)

# megolm_decryption_bench: 10,000 room events of one session and of 100
# sessions through the decryption with their sessions stored (replay record,
# ratchet safety and store writes included), against the bare Megolm
# decryption of the same ciphertexts, in one run.
add_executable(megolm_decryption_bench ${CMAKE_CURRENT_LIST_DIR}/megolm_decryption_bench.cpp)
target_link_libraries(megolm_decryption_bench PRIVATE tandril_matrix benchmark::benchmark)
