# The compute kernels are compiled at run time from source held by the program.
ql_embed_text(qlcore ${CMAKE_CURRENT_LIST_DIR}/Kernels.cl kernelsSource)
