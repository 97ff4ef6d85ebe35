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
