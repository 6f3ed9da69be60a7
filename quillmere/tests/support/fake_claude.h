#pragma once
// The stand-in `claude` (FAKE_CLAUDE_BIN) with a folder of its own, named by
// FAKE_CLAUDE_DIR while the object lives: its scenario and its call log.

#include <filesystem>
#include <vector>

#include "support/scoped_env.h"
#include "util/json.h"

namespace testing_support {

class FakeClaude {
public:
    FakeClaude();
    ~FakeClaude();
    FakeClaude(const FakeClaude&) = delete;
    FakeClaude& operator=(const FakeClaude&) = delete;

    // The compiled stand-in.
    static std::filesystem::path program() { return FAKE_CLAUDE_BIN; }
    const std::filesystem::path& dir() const { return dir_; }

    // Replaces scenario.json; the stand-in reads it at every start.
    void set_scenario(const util::Json& scenario) const;
    // Every call logged so far, oldest first.
    std::vector<util::Json> calls() const;

private:
    std::filesystem::path dir_;
    ScopedEnv env_;
};

}  // namespace testing_support
