# The drawn device photos need JPEG coding (imgcodecs) and the answers are read with nlohmann::json.
find_package(OpenCV 4 REQUIRED COMPONENTS core imgproc imgcodecs)
find_package(nlohmann_json 3.11 REQUIRED)
target_link_libraries(bench_${name} PRIVATE qldetect ${OpenCV_LIBS} nlohmann_json::nlohmann_json)
target_include_directories(bench_${name} PRIVATE ${CMAKE_SOURCE_DIR}/Tests/QLDetect)
target_include_directories(bench_${name} SYSTEM PRIVATE ${OpenCV_INCLUDE_DIRS})
