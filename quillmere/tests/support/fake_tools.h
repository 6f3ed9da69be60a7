#pragma once
// Stand-ins for command-line tools the program runs from PATH (launchctl,
// systemctl): shell scripts in a folder of their own that log each call's
// arguments, joined by blanks, one line per call, and answer as the test
// scripted them.

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

struct ToolAnswer {
    // The call's arguments joined by blanks, exactly, or a prefix of them
    // when it ends in "*".
    std::string match;
    int code = 0;
    std::string output;  // printed on standard output, with a line feed after it
    // Shell commands run first, in the tool's own shell (its caller is
    // $PPID); with them, an empty output prints nothing.
    std::string shell;
};

class FakeTools {
public:
    // The scripts go to the folder, which is made when missing.
    explicit FakeTools(std::filesystem::path dir);

    // (Re)writes the tool: the first matching answer is given; a call that
    // matches none succeeds silently.
    void script(const std::string& tool, const std::vector<ToolAnswer>& answers = {});
    // The calls made so far, oldest first; forgets them with clear.
    std::vector<std::string> calls(const std::string& tool) const;
    void clear(const std::string& tool) const;

    // A PATH with the tools' folder first, then the test's own PATH.
    std::string path() const;
    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
};

}  // namespace testing_support
