# The saved-work benchmark validates with the schema script of the build's bundle.
target_compile_definitions(bench_saved_work PRIVATE QL_BENCH_BUNDLE_DIR="${QL_BUNDLE_DIR}")
add_dependencies(bench_saved_work ql_bundle_resources)
