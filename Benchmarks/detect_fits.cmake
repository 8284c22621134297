# Starting fits through the shared library, on synthetic photos drawn like the tests'.
find_package(OpenCV 4 REQUIRED COMPONENTS core imgproc)
target_link_libraries(bench_${name} PRIVATE qldetect ${OpenCV_LIBS})
target_include_directories(bench_${name} PRIVATE ${CMAKE_SOURCE_DIR}/Tests/QLDetect)
target_include_directories(bench_${name} SYSTEM PRIVATE ${OpenCV_INCLUDE_DIRS})
