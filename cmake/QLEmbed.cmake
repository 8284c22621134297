# ql_embed_text(<target> <file> <symbol> [<included file> ...]): compiles the text of <file> into
# <target> as
#   extern const char* const <symbol>;   (namespace qlcore::embedded)
# with each `#include "name"` line replaced by the text of that file beside it (list those files
# after the symbol); regenerated whenever one of them changes.
function(ql_embed_text target file symbol)
  get_filename_component(abs ${file} ABSOLUTE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${symbol}.cpp)
  set(included)
  foreach(extra ${ARGN})
    get_filename_component(extra_abs ${extra} ABSOLUTE)
    list(APPEND included ${extra_abs})
  endforeach()
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${abs} -DOUT=${out} -DSYMBOL=${symbol} -P ${CMAKE_SOURCE_DIR}/cmake/QLEmbedRun.cmake
    DEPENDS ${abs} ${included} ${CMAKE_SOURCE_DIR}/cmake/QLEmbedRun.cmake
    COMMENT "Embedding ${file}")
  target_sources(${target} PRIVATE ${out})
endfunction()
