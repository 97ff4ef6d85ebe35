# Benchmarks of the encryption machine.
# group_sessions_bench: sharing a room key with 10, 100 and 1000 devices that
# have Olm sessions (store on a file, stub homeserver), per device; and one
# message through the encrypt operation against the bare Megolm encryption.
add_executable(group_sessions_bench ${CMAKE_CURRENT_LIST_DIR}/group_sessions_bench.cpp)
target_link_libraries(group_sessions_bench PRIVATE tandril_matrix benchmark::benchmark)

# to_device_bench: a room key over Olm through the to-device handling with 10
# Olm sessions stored for the sender, against one bare Olm decryption.
add_executable(to_device_bench ${CMAKE_CURRENT_LIST_DIR}/to_device_bench.cpp)
target_link_libraries(to_device_bench PRIVATE tandril_matrix benchmark::benchmark)

# key_request_flood_bench: one sync response of 5,000 key requests from one
# device through the sync listener; threads and resident set at their peak,
# time until the background work has drained, key queries sent.
add_executable(key_request_flood_bench ${CMAKE_CURRENT_LIST_DIR}/key_request_flood_bench.cpp)
target_link_libraries(key_request_flood_bench PRIVATE tandril_matrix)
target_include_directories(key_request_flood_bench PRIVATE ${PROJECT_SOURCE_DIR})
