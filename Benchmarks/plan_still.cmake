# The still composite is timed against OpenCV's own.
find_package(OpenCV 4 REQUIRED COMPONENTS core imgproc)
target_include_directories(bench_plan_still SYSTEM PRIVATE ${OpenCV_INCLUDE_DIRS})
target_link_libraries(bench_plan_still PRIVATE ${OpenCV_LIBS})
