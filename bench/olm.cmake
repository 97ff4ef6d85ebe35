# olm_bench: our Olm/Megolm against libolm in the same run (libolm is linked
# into this benchmark only). bench/olm_ratios prints ours/libolm per row.
pkg_check_modules(LIBOLM REQUIRED IMPORTED_TARGET olm)
pkg_get_variable(LIBOLM_INCLUDEDIR olm includedir)
# libolm's headers share two names with ours, so they are included by full
# path ahead of olm.h (see tests/olm/CMakeLists.txt).
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/olm_bench_include/libolm_api.h
     "#pragma once\n"
     "#include <${LIBOLM_INCLUDEDIR}/olm/inbound_group_session.h>\n"
     "#include <${LIBOLM_INCLUDEDIR}/olm/outbound_group_session.h>\n"
     "#include <${LIBOLM_INCLUDEDIR}/olm/olm.h>\n")
add_executable(olm_bench ${CMAKE_CURRENT_SOURCE_DIR}/olm_bench.cpp)
target_include_directories(olm_bench PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/olm_bench_include)
target_link_libraries(olm_bench PRIVATE tandril_olm PkgConfig::LIBOLM benchmark::benchmark PkgConfig::SODIUM)

# ed25519_bench: Megolm's signature check through the per-key tables against
# libsodium's verification, for one busy sender and for many in rotation.
add_executable(ed25519_bench ${CMAKE_CURRENT_SOURCE_DIR}/ed25519_bench.cpp)
target_link_libraries(ed25519_bench PRIVATE tandril_olm benchmark::benchmark PkgConfig::SODIUM)
