/*
 * Gives a test a fresh folder under /tmp as QUILLMERE_HOME for the life of a TempHome, then puts
 * back the earlier value (or unsets it) and deletes the folder. read_file and write_file read and
 * replace whole files.
 */
#include "support/temp_home.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {

TempHome::TempHome() {
    // mkdtemp replaces the Xs in place, so the array then holds the created path.
    char pattern[] = "/tmp/qm.XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    if (const char* old = std::getenv("QUILLMERE_HOME")) {
        had_old_home_ = true;
        old_home_ = old;
    }
    setenv("QUILLMERE_HOME", path_.c_str(), 1);
}

TempHome::~TempHome() {
    if (had_old_home_) setenv("QUILLMERE_HOME", old_home_.c_str(), 1);
    else unsetenv("QUILLMERE_HOME");
    std::error_code ec;
    // The error code keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened reads as the empty text.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& content) {
    // Parent folders are created first, and any existing content is replaced.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace testing_support
