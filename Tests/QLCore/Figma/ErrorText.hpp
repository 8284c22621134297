#pragma once

#include <functional>
#include <string>

#include "QLCore/Compositing/Imaging/Image.hpp"

namespace qltest {

// The text of the QLError the action throws; "(no QLError)" when it throws none.
inline std::string errorText(const std::function<void()>& action) {
    try {
        action();
    } catch (const qlcore::QLError& error) {
        return error.errorDescription();
    }
    return "(no QLError)";
}

}  // namespace qltest
