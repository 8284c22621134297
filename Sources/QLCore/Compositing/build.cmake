# The WebP container (first frame, ICC and EXIF chunks) needs libwebp's demuxer as well.
pkg_check_modules(QL_WEBPDEMUX REQUIRED IMPORTED_TARGET libwebpdemux)
target_link_libraries(qlcore PRIVATE PkgConfig::QL_WEBPDEMUX)

# The compute kernels are compiled at run time from source held by the program, their argument
# records (shared with the host) put in place.
ql_embed_text(qlcore ${CMAKE_CURRENT_LIST_DIR}/GPU/Kernels.cl kernelsSource
              ${CMAKE_CURRENT_LIST_DIR}/GPU/KernelRecords.h)
