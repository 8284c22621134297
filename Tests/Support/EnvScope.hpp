// Sets (or, with a null value, unsets) an environment variable for one scope and restores the
// earlier state at its end.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

class EnvScope {
public:
    EnvScope(char const* name, char const* value) : name_(name) {
        if (char const* old = std::getenv(name)) saved_ = old;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~EnvScope() {
        if (saved_) setenv(name_, saved_->c_str(), 1);
        else unsetenv(name_);
    }
    EnvScope(EnvScope const&) = delete;
    EnvScope& operator=(EnvScope const&) = delete;

private:
    char const* name_;
    std::optional<std::string> saved_;
};
