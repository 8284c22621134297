# The import's HTTP client and its credential store.
pkg_check_modules(QLCORE_FIGMA_DEPS REQUIRED IMPORTED_TARGET libcurl libsecret-1)
target_link_libraries(qlcore PRIVATE PkgConfig::QLCORE_FIGMA_DEPS)
