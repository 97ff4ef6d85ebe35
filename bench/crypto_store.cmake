# The crypto store's hot operations (message-index check, Olm session update,
# device-list replacement of 100 devices) through our layer against the same
# SQL on the bare SQLite C API, in one run.
add_executable(crypto_store_bench ${CMAKE_CURRENT_LIST_DIR}/crypto_store_bench.cpp)
target_link_libraries(crypto_store_bench PRIVATE tandril_store SQLite::SQLite3 benchmark::benchmark)
