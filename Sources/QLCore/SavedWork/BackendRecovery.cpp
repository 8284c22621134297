// The backend's side of saved-work recovery.
#include "QLCore/SavedWork/SessionValidator.hpp"
#include "QLCore/Workbench/Backend.hpp"

namespace qlcore {

void Backend::validateUpdateModel(const std::string& model) const {
    std::shared_ptr<const WorkbenchSessionValidator> validator;
    {
        std::lock_guard guard(lock_);
        validator = recoveryModelValidator_;
    }
    if (!validator) throw QLError::message("Recovery validation is unavailable.");
    validator->validate(model);
}

}  // namespace qlcore
