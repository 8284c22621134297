# ql_embed_text(<target> <file> <symbol>): compiles the text of <file> into <target> as
#   extern const char* const <symbol>;   (namespace qlcore::embedded)
# regenerated whenever the file changes.
function(ql_embed_text target file symbol)
  get_filename_component(abs ${file} ABSOLUTE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${symbol}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${abs} -DOUT=${out} -DSYMBOL=${symbol} -P ${CMAKE_SOURCE_DIR}/cmake/QLEmbedRun.cmake
    DEPENDS ${abs} ${CMAKE_SOURCE_DIR}/cmake/QLEmbedRun.cmake
    COMMENT "Embedding ${file}")
  target_sources(${target} PRIVATE ${out})
endfunction()
