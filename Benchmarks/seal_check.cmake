target_link_libraries(bench_seal_check PRIVATE qlseal)
# The release bundle that the release test makes with the test keys, and the test maker key.
target_compile_definitions(bench_seal_check PRIVATE
  QL_BENCH_RELEASE_BUNDLE="${CMAKE_BINARY_DIR}/release-test/release/Quillory"
  QL_BENCH_MAKER_KEY="${CMAKE_BINARY_DIR}/test-keys/maker.pem")
