# libFuzzer targets of the olm library: Olm messages, Megolm messages,
# every unpickle and Ed25519 verification. Seeds in fuzz/corpus/olm_<target>/
# (replayed by olm_tests).
foreach(target olm_message olm_megolm_message olm_unpickle olm_ed25519_verify)
  add_executable(fuzz_${target} ${CMAKE_CURRENT_SOURCE_DIR}/${target}.cpp)
  target_link_libraries(fuzz_${target} PRIVATE tandril_olm)
  target_link_options(fuzz_${target} PRIVATE -fsanitize=fuzzer)
endforeach()
# The Ed25519 target checks its answers against libsodium's own.
target_link_libraries(fuzz_olm_ed25519_verify PRIVATE PkgConfig::SODIUM)
# Recovery key texts and secret storage (encrypted secrets, key descriptions),
# checked against the target's own base58, base64 and cipher code on
# libsodium's HMAC and OpenSSL's AES block. Seeds in
# fuzz/corpus/olm_secret_storage/ (replayed by olm_tests).
add_executable(fuzz_olm_secret_storage ${CMAKE_CURRENT_SOURCE_DIR}/olm_secret_storage.cpp)
target_link_libraries(fuzz_olm_secret_storage PRIVATE tandril_olm PkgConfig::SODIUM OpenSSL::Crypto)
target_link_options(fuzz_olm_secret_storage PRIVATE -fsanitize=fuzzer)
