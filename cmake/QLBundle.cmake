# The bundle folder in the build tree, laid out like an application bundle:
#   Quillory/bin, lib, Resources, Frameworks and Info.json.
set(QL_BUNDLE_DIR ${CMAKE_BINARY_DIR}/Quillory)
set(QL_BUNDLE_BIN ${QL_BUNDLE_DIR}/bin)
set(QL_BUNDLE_LIB ${QL_BUNDLE_DIR}/lib)
set(QL_BUNDLE_RESOURCES ${QL_BUNDLE_DIR}/Resources)
set(QL_BUNDLE_FRAMEWORKS ${QL_BUNDLE_DIR}/Frameworks)
set(QL_BUNDLE_IDENTIFIER "app.quillory.Quillory" CACHE STRING "The application's bundle identifier")
file(MAKE_DIRECTORY ${QL_BUNDLE_BIN} ${QL_BUNDLE_LIB} ${QL_BUNDLE_RESOURCES} ${QL_BUNDLE_FRAMEWORKS})

configure_file(${CMAKE_SOURCE_DIR}/Resources/Info.json.in ${QL_BUNDLE_DIR}/Info.json @ONLY)
# The desktop entry: the program as the handler of "quillory:" links, which reach it as %u. This
# one names the build's program; the installed one names the launcher (cmake/QLInstall.cmake).
set(QL_DESKTOP_EXEC ${QL_BUNDLE_BIN}/quillory)
set(QL_DESKTOP_ICON ${CMAKE_SOURCE_DIR}/Resources/install/quillory.svg)
configure_file(${CMAKE_SOURCE_DIR}/Resources/quillory.desktop.in
               ${QL_BUNDLE_DIR}/share/applications/${QL_BUNDLE_IDENTIFIER}.desktop @ONLY)

# The page-model schema's digest is fixed when the program is built: the validator's constant
# (Sources/QLCore/SavedWork/build.cmake) and the bundle's manifest are both made from it.
set(QL_SESSION_SCHEMA ${CMAKE_SOURCE_DIR}/Resources/workbench-session/QLWorkbenchSessionSchema.v1.js)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QL_SESSION_SCHEMA})
file(SHA256 ${QL_SESSION_SCHEMA} QL_SESSION_SCHEMA_SHA256)
set(QL_SESSION_MANIFEST ${CMAKE_BINARY_DIR}/workbench-session-manifest.json)
file(CONFIGURE OUTPUT ${QL_SESSION_MANIFEST} CONTENT "{\"sha256\":\"${QL_SESSION_SCHEMA_SHA256}\"}\n")

# Resources are copied (not linked) so the bundle stands on its own; re-copied when they change.
file(GLOB_RECURSE QL_RESOURCE_FILES CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/Resources/web/* ${CMAKE_SOURCE_DIR}/Resources/workbench-session/*
     ${CMAKE_SOURCE_DIR}/Resources/detection/*)
set(QL_RESOURCE_STAMP ${CMAKE_BINARY_DIR}/resources.stamp)
add_custom_command(
  OUTPUT ${QL_RESOURCE_STAMP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${QL_BUNDLE_RESOURCES}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QL_BUNDLE_RESOURCES}
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/Resources/web ${QL_BUNDLE_RESOURCES}/web
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/Resources/workbench-session ${QL_BUNDLE_RESOURCES}/workbench-session
  COMMAND ${CMAKE_COMMAND} -E copy ${QL_SESSION_MANIFEST} ${QL_BUNDLE_RESOURCES}/workbench-session/manifest.json
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/Resources/detection ${QL_BUNDLE_RESOURCES}/detection
  COMMAND ${CMAKE_COMMAND} -E touch ${QL_RESOURCE_STAMP}
  DEPENDS ${QL_RESOURCE_FILES} ${QL_SESSION_MANIFEST}
  COMMENT "Copying resources into the bundle")
add_custom_target(ql_bundle_resources ALL DEPENDS ${QL_RESOURCE_STAMP})
