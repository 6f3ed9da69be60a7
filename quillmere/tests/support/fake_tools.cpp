#include "support/fake_tools.h"

#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

#include "support/temp_home.h"
#include "util/text.h"

namespace testing_support {

namespace fs = std::filesystem;

namespace {

fs::path log_of(const fs::path& dir, const std::string& tool) { return dir / (tool + ".log"); }

// A shell case pattern: the text quoted, a final "*" left to match the rest.
std::string pattern_of(const std::string& match) {
    // Example: "load *" becomes the quoted text "load " followed by a bare *, so the shell treats
    // only the final star as a wildcard.
    if (match.ends_with('*')) return util::shell_quote(match.substr(0, match.size() - 1)) + "*";
    return util::shell_quote(match);
}

}  // namespace

FakeTools::FakeTools(fs::path dir) : dir_(std::move(dir)) { fs::create_directories(dir_); }

void FakeTools::script(const std::string& tool, const std::vector<ToolAnswer>& answers) {
    // "$*" joins the arguments with blanks, and printf writes them as a single log line for each
    // call.
    std::string text = "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + util::shell_quote(log_of(dir_, tool).string()) +
                       "\ncase \"$*\" in\n";
    for (const ToolAnswer& answer : answers) {
        text += "  " + pattern_of(answer.match) + ") ";
        if (!answer.shell.empty()) text += answer.shell + "; ";
        // Without shell commands the output is always printed, even when empty (a bare line feed);
        // with them, it is printed only when not empty.
        if (answer.shell.empty() || !answer.output.empty())
            text += "printf '%s\\n' " + util::shell_quote(answer.output) + "; ";
        text += "exit " + std::to_string(answer.code) + ";;\n";
    }
    // A call that matches no pattern falls through to exit 0 and prints nothing.
    text += "esac\nexit 0\n";
    const fs::path file = dir_ / tool;
    // Made executable after writing, so the program can run the script from PATH.
    write_file(file, text);
    ::chmod(file.c_str(), 0755);
}

std::vector<std::string> FakeTools::calls(const std::string& tool) const {
    std::istringstream lines(read_file(log_of(dir_, tool)));
    std::vector<std::string> calls;
    for (std::string line; std::getline(lines, line);) calls.push_back(line);
    return calls;
}

void FakeTools::clear(const std::string& tool) const {
    std::error_code error;
    fs::remove(log_of(dir_, tool), error);
}

std::string FakeTools::path() const {
    const char* own = std::getenv("PATH");
    // An unset PATH falls back to /usr/bin:/bin, after the tools' folder.
    return dir_.string() + ":" + (own ? own : "/usr/bin:/bin");
}

}  // namespace testing_support
