// An error told apart by its domain and code, as the update framework and its host report them.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace quillory {

class DomainError : public std::exception {
public:
    DomainError(std::string domain, long code, std::string description)
        : domain_(std::move(domain)), code_(code), description_(std::move(description)) {}

    const std::string& domain() const { return domain_; }
    long code() const { return code_; }
    const std::string& localizedDescription() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    std::string domain_;
    long code_;
    std::string description_;
};

}  // namespace quillory
