# The detection calls go through the shared detection library's C interface.
target_link_libraries(qlcore PUBLIC qldetect)
