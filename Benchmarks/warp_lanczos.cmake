# The Lanczos warp is timed against OpenCV's own.
find_package(OpenCV 4 REQUIRED COMPONENTS core imgproc)
target_include_directories(bench_warp_lanczos SYSTEM PRIVATE ${OpenCV_INCLUDE_DIRS})
target_link_libraries(bench_warp_lanczos PRIVATE ${OpenCV_LIBS})
