#include "support/fake_claude.h"

#include <stdlib.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "support/temp_home.h"
#include "util/files.h"

namespace testing_support {

namespace {

std::filesystem::path make_dir() {
    char pattern[] = "/tmp/fc.XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so the returned folder name is the filled-in pattern.
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

}  // namespace

FakeClaude::FakeClaude() : dir_(make_dir()), env_("FAKE_CLAUDE_DIR", dir_.string()) {}

FakeClaude::~FakeClaude() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ec);
}

void FakeClaude::set_scenario(const util::Json& scenario) const {
    // Whole or not at all: a stand-in may be starting while a test rewrites it.
    if (auto written = util::write_atomic(dir_ / "scenario.json", util::dump(scenario)); !written)
        throw std::runtime_error(written.error());
}

std::vector<util::Json> FakeClaude::calls() const {
    std::vector<util::Json> calls;
    std::istringstream lines(read_file(dir_ / "calls.jsonl"));
    // Lines that fail to parse as JSON are skipped rather than failing the call.
    for (std::string line; std::getline(lines, line);)
        if (auto call = util::parse_json(line)) calls.push_back(std::move(*call));
    return calls;
}

}  // namespace testing_support
