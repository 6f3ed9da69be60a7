#pragma once
// Release archives made by the tests: gzip-compressed tar files in memory,
// entries exactly as given (hostile ones included).

#include <string>
#include <vector>

namespace app_testing {

struct ArchiveEntry {
    enum class Type { file, folder, link, hardlink, fifo };
    std::string name;
    Type type = Type::file;
    std::string content;  // a file's bytes; the target of a link or hard link
    unsigned mode = 0644;
};

std::string make_archive(const std::vector<ArchiveEntry>& entries);

// A bundle whose files say `version`: the executable (0755), a `quillmere`
// that appends "{version} {arguments}" to `log` and prints `printed`, and a
// marker file in Contents/Resources.
std::vector<ArchiveEntry> bundle_entries(const std::string& version, const std::string& log,
                                         const std::string& printed = R"({"replaced":0})");

}  // namespace app_testing
