/*
 * Builds the compiled-in settings once, on the first call, and returns that same object
 * afterwards.
 */
#include "QLSeal/BuildSettings.hpp"

namespace qlseal {

const BuildSettings& buildSettings() {
    static const BuildSettings settings{QL_BUNDLE_IDENTIFIER, QL_TEAM_IDENTIFIER, QL_MAKER_PUBLIC_KEY,
                                        QL_UPDATE_ORIGIN, QL_UPDATE_PUBLIC_KEY};
    return settings;
}

}  // namespace qlseal
