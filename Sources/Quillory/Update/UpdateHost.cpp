#include "Quillory/Update/UpdateHost.hpp"

namespace quillory {

std::optional<UpdateConfiguration> loadUpdateConfiguration() { return std::nullopt; }

}  // namespace quillory
