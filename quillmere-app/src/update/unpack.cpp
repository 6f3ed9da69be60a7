/*
 * Unpacks a gzip tar held in memory into a folder, refusing anything that could land outside the
 * bundle. Each entry's name is split into components that must begin with the bundle folder.
 * Folders are then opened one at a time from a descriptor on `into` with O_NOFOLLOW, so a link
 * made by an earlier entry is never followed while writing. Symbolic links are created as given
 * but judged only after every entry exists and their targets can be resolved. The bundle's
 * executable is checked last.
 */
#include "update/unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

#include "util/platform.h"

namespace quillmere_app::update {

namespace {

namespace fs = std::filesystem;
using util::fail;
using util::Result;

struct ArchiveDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};

std::string refused(std::string_view name, std::string_view why) {
    return "The update was refused: its archive holds " + std::string(name) + ", " + std::string(why) +
           ". Nothing was installed.";
}

// The entry's path as components below the folder we unpack into; none when
// it is absolute, climbs with "..", or lies outside the bundle.
std::optional<std::vector<std::string>> components_of(std::string_view name) {
    // Empty and "." parts are dropped, so "Quillmere.app//Contents/./Info.plist" gives
    // {"Quillmere.app", "Contents", "Info.plist"}; any ".." refuses the name outright.
    if (name.starts_with('/')) return std::nullopt;
    std::vector<std::string> parts;
    while (!name.empty()) {
        const auto slash = name.find('/');
        const auto part = name.substr(0, slash);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") parts.emplace_back(part);
        if (slash == std::string_view::npos) break;
        name.remove_prefix(slash + 1);
    }
    // An empty name, or one of only "." and slashes, leaves no parts and is refused as well.
    if (parts.empty() || parts.front() != archived_bundle) return std::nullopt;
    return parts;
}

// Opens (making it when missing) each folder of the path below `root`,
// never following a symbolic link; the last folder's descriptor.
Result<util::Descriptor> open_folders(int root, const std::vector<std::string>& folders) {
    // Duplicated so that the loop can replace `at` with each deeper folder without closing the
    // caller's root descriptor.
    util::Descriptor at(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (at.get() < 0) return fail(util::os_error(errno));
    for (const auto& name : folders) {
        // An existing folder is accepted; the openat below then fails with O_NOFOLLOW if that name
        // is a link, so an earlier entry's link cannot redirect later writes.
        if (::mkdirat(at.get(), name.c_str(), 0755) != 0 && errno != EEXIST) return fail(util::os_error(errno));
        util::Descriptor next(::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) return fail(util::os_error(errno));
        at = std::move(next);
    }
    return at;
}

Result<void> write_file(archive* reader, int folder, const std::string& name, mode_t mode) {
    // O_EXCL refuses any name that already exists, including a link or an earlier entry of the
    // same name; the file stays 0600 until written.
    util::Descriptor file(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) return fail(util::os_error(errno));
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
        const int rc = archive_read_data_block(reader, &block, &size, &offset);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK) return fail(archive_error_string(reader) ? archive_error_string(reader) : "unreadable data");
        const auto* bytes = static_cast<const char*>(block);
        for (size_t done = 0; done < size;) {
            // Each block goes to the offset libarchive reports, so blocks need not follow one
            // another; short writes continue and EINTR retries.
            const ssize_t n = ::pwrite(file.get(), bytes + done, size - done, offset + static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(util::os_error(errno));
            done += static_cast<size_t>(n);
        }
    }
    // The archived mode is applied only after the data is in, so even a read-only mode such as
    // 0444 does not block writing.
    if (::fchmod(file.get(), mode) != 0) return fail(util::os_error(errno));
    return {};
}

// Whether the link leads to a place inside the bundle, as the system
// resolves its target with every link on the way; a target that does not
// exist yet counts where it would be made.
bool stays_inside(const fs::path& link, const fs::path& bundle) {
    std::error_code ec;
    // The link's folder is resolved through every link on the way, then its target is joined and
    // resolved as far as it exists: a target "../../.." from Quillmere.app/Contents/Frameworks/x
    // reaches `into` itself and is refused.
    const fs::path from = fs::canonical(link.parent_path(), ec);
    if (ec) return false;
    const fs::path target = fs::weakly_canonical(from / fs::read_symlink(link, ec), ec);
    if (ec) return false;
    const fs::path root = fs::canonical(bundle, ec);
    if (ec) return false;
    // Inside means the bundle's canonical path is a component-wise prefix of the target; the
    // bundle folder itself counts.
    const auto [end, _] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
    return end == root.end();
}

}  // namespace

Result<fs::path> unpack(std::string_view data, const fs::path& into) {
    std::unique_ptr<archive, ArchiveDeleter> owned(archive_read_new());
    archive* reader = owned.get();
    archive_read_support_filter_gzip(reader);
    archive_read_support_format_tar(reader);
    // Only gzip and tar are enabled, so any other kind of archive fails here or at its first
    // header.
    if (archive_read_open_memory(reader, data.data(), data.size()) != ARCHIVE_OK) {
        return fail("The update couldn't be unpacked (" + std::string(archive_error_string(reader)) +
                    "). Nothing was installed.");
    }
    util::Descriptor root(::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) return fail(util::os_error(errno));
    // The path that links must stay within and that success returns.
    const fs::path bundle = into / archived_bundle;
    std::vector<std::pair<fs::path, std::string>> links;  // each link made, and its name in the archive

    archive_entry* entry = nullptr;
    for (;;) {
        const int rc = archive_read_next_header(reader, &entry);
        if (rc == ARCHIVE_EOF) break;
        // ARCHIVE_WARN still delivers a header, so the entry is processed.
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
            return fail("The update couldn't be unpacked (" + std::string(archive_error_string(reader)) +
                        "). Nothing was installed.");
        }
        const char* raw_name = archive_entry_pathname(entry);
        const std::string name = raw_name ? raw_name : "";
        auto parts = components_of(name);
        if (!parts) return fail(refused(name, "which is not inside " + std::string(archived_bundle)));
        const auto type = archive_entry_filetype(entry);
        // Hard links are refused whatever their type, since they name another entry's path.
        if (archive_entry_hardlink(entry) != nullptr || (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)) {
            return fail(refused(name, "which is neither a file, a folder nor a symbolic link"));
        }
        // Looked at before anything follows it: a link in the bundle folder's
        // place would make the whole bundle whatever it points to.
        if (type == AE_IFLNK && parts->size() == 1) {
            return fail(refused(name, "a link in place of the bundle's folder"));
        }
        const std::string leaf = parts->back();
        parts->pop_back();
        Result<void> written;
        if (type == AE_IFDIR) {
            // A folder entry makes and opens every component, its own name included; files and
            // links only need their parent folders.
            parts->push_back(leaf);
            auto folder = open_folders(root.get(), *parts);
            if (!folder) written = fail(folder.error());
        } else if (auto folder = open_folders(root.get(), *parts); !folder) {
            written = fail(folder.error());
        } else if (type == AE_IFREG) {
            const mode_t mode = archive_entry_perm(entry) & 0777;  // no setuid, setgid or sticky bit
            written = write_file(reader, folder->get(), leaf, mode);
        } else {
            const char* target = archive_entry_symlink(entry);
            // Empty and absolute targets are refused at once; relative ones wait for the check
            // after the loop.
            if (target == nullptr || *target == '\0' || *target == '/') {
                return fail(refused(name, "a link that leads outside " + std::string(archived_bundle)));
            }
            if (::symlinkat(target, folder->get(), leaf.c_str()) != 0) written = fail(util::os_error(errno));
            // Kept under its path below `into` for the check after the loop, with the archive name
            // used in the message.
            links.emplace_back(into / name, name);
        }
        if (!written) return fail("The update couldn't be unpacked (" + name + ": " + written.error() +
                                  "). Nothing was installed.");
    }
    // Only now can targets be judged, because a relative target may pass through folders or links
    // that later entries create.
    for (const auto& [link, name] : links) {
        if (!stays_inside(link, bundle)) return fail(refused(name, "a link that leads outside " + std::string(archived_bundle)));
    }
    struct stat app {};
    // AT_SYMLINK_NOFOLLOW requires the executable itself to be a regular file, not a link to one.
    if (::fstatat(root.get(), (std::string(archived_bundle) + "/Contents/MacOS/quillmere-app").c_str(), &app,
                  AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(app.st_mode)) {
        return fail("The update was refused: its archive has no Contents/MacOS/quillmere-app. Nothing was installed.");
    }
    // Only the owner's execute bit is required.
    if ((app.st_mode & S_IXUSR) == 0) {
        return fail(
            "The update was refused: its Contents/MacOS/quillmere-app isn't executable. Nothing was installed.");
    }
    return bundle;
}

}  // namespace quillmere_app::update
