# The page-model validator runs the schema script in JavaScriptCore, and its expected digest is
# the one QLBundle.cmake took from the script when the build was configured.
pkg_check_modules(QL_SAVEDWORK_DEPS REQUIRED IMPORTED_TARGET javascriptcoregtk-6.0)
target_link_libraries(qlcore PRIVATE PkgConfig::QL_SAVEDWORK_DEPS)
set(QL_SESSION_DIGEST_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/WorkbenchSessionDigest.cpp)
file(CONFIGURE OUTPUT ${QL_SESSION_DIGEST_SOURCE} CONTENT [[
#include "QLCore/SavedWork/SessionValidator.hpp"
const char* const qlcore::WorkbenchSessionValidator::resourceSHA256 = "@QL_SESSION_SCHEMA_SHA256@";
]] @ONLY)
target_sources(qlcore PRIVATE ${QL_SESSION_DIGEST_SOURCE})
