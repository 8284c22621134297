// The line-segment model runtime's internals that the tests reach.
#pragma once

#include <string>
#include <string_view>

namespace ql::runtime {

// Where the LiteRT library is opened from: the override (QL_LITERT_LIBRARY_PATH) when it is set
// and not empty; else, for a model inside a bundle's resource folder (".../Resources/..."), the
// bundle's Frameworks/libLiteRt.so; else the bare name, for the loader's own search.
std::string liteRtLibraryPath(char const* override, std::string_view modelPath);

}  // namespace ql::runtime
