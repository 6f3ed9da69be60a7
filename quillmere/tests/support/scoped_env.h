#pragma once
// Sets or unsets one environment variable for the life of the object and
// puts back what was there before.

#include <optional>
#include <string>

namespace testing_support {

class ScopedEnv {
public:
    // value none unsets the variable.
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace testing_support
