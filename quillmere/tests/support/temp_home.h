#pragma once
// A temporary data folder for one test: a short path (a Unix socket path
// holds at most 108 bytes), set as QUILLMERE_HOME while the fixture lives and
// removed afterwards.

#include <filesystem>
#include <string>

namespace testing_support {

class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::filesystem::path file(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
    std::string old_home_;
    bool had_old_home_ = false;
};

// Reads a whole file; the empty text when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Writes a whole file, creating its folder.
void write_file(const std::filesystem::path& path, const std::string& content);

}  // namespace testing_support
