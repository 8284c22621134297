# The build settings compiled into the program. The defaults are placeholders of ours: without a
# maker key no seal verifies, so a development build never has an update configuration. Release
# keys are the maker's and are given when a release is built (tools/release), never kept here.
set(QL_TEAM_IDENTIFIER "QLDEVTEAM0" CACHE STRING "The maker's ten-character team identifier")
set(QL_MAKER_PUBLIC_KEY "" CACHE STRING "The maker's Ed25519 public key (base64 of 32 bytes) that seals the bundle")
set(QL_UPDATE_ORIGIN "https://updates.quillory.app" CACHE STRING "The https origin of the update feed and archives")
set(QL_UPDATE_PUBLIC_KEY "" CACHE STRING "The Ed25519 public key (44 characters of base64) that signs updates")
string(LENGTH "${QL_TEAM_IDENTIFIER}" _ql_team_length)
if(NOT _ql_team_length EQUAL 10)
  message(FATAL_ERROR "QL_TEAM_IDENTIFIER must have ten characters")
endif()

# ql_build_settings(<name> STATIC|OBJECT BUNDLE_IDENTIFIER v TEAM_IDENTIFIER v MAKER_PUBLIC_KEY v
#                   UPDATE_ORIGIN v UPDATE_PUBLIC_KEY v): a library defining qlseal::buildSettings()
# with these values. The program links the STATIC one with the cache values; a test variant links an
# OBJECT one first, whose definition then takes the place of the static library's.
function(ql_build_settings name kind)
  cmake_parse_arguments(S "" "BUNDLE_IDENTIFIER;TEAM_IDENTIFIER;MAKER_PUBLIC_KEY;UPDATE_ORIGIN;UPDATE_PUBLIC_KEY" "" ${ARGN})
  add_library(${name} ${kind} ${CMAKE_SOURCE_DIR}/Sources/QLSeal/BuildSettings.cpp)
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_link_libraries(${name} PUBLIC qlseal)
  target_compile_definitions(${name} PRIVATE
    QL_BUNDLE_IDENTIFIER="${S_BUNDLE_IDENTIFIER}" QL_TEAM_IDENTIFIER="${S_TEAM_IDENTIFIER}"
    QL_MAKER_PUBLIC_KEY="${S_MAKER_PUBLIC_KEY}" QL_UPDATE_ORIGIN="${S_UPDATE_ORIGIN}"
    QL_UPDATE_PUBLIC_KEY="${S_UPDATE_PUBLIC_KEY}")
endfunction()
