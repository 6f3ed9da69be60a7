/*
 * Builds gzip-compressed pax tar archives entirely in a string with libarchive, keeping each
 * entry's type, mode, link target and bytes as listed. It also supplies the entry list of a small
 * application bundle. make_archive opens a writer whose output callback appends to the string,
 * then writes one header per entry, data only for non-empty regular files, and closes the writer
 * before returning the string.
 */
#include "support/archive_maker.h"

#include <sys/stat.h>

#include <memory>
#include <stdexcept>

#include <archive.h>
#include <archive_entry.h>

namespace app_testing {

namespace {

// Frees the writer when make_archive returns or throws.
struct WriterDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// Output callback: appends each block to the std::string passed as client data and reports the
// whole length as written, so libarchive never sees a short write.
la_ssize_t append(archive*, void* out, const void* buffer, size_t length) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
}

void check(int rc, archive* writer) {
    // Warnings pass; only results ranked below ARCHIVE_WARN (ARCHIVE_FAILED, ARCHIVE_FATAL) throw
    // with libarchive's message.
    if (rc < ARCHIVE_WARN) throw std::runtime_error(archive_error_string(writer));
}

}  // namespace

std::string make_archive(const std::vector<ArchiveEntry>& entries) {
    std::string out;
    std::unique_ptr<archive, WriterDeleter> owned(archive_write_new());
    archive* writer = owned.get();
    check(archive_write_add_filter_gzip(writer), writer);
    check(archive_write_set_format_pax_restricted(writer), writer);
    // Without this setting the last block would be padded to the default block size; a value of 1
    // keeps the archive as short as its content.
    check(archive_write_set_bytes_in_last_block(writer, 1), writer);
    check(archive_write_open(writer, &out, nullptr, append, nullptr), writer);
    for (const auto& e : entries) {
        std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
        archive_entry_set_pathname(entry.get(), e.name.c_str());
        archive_entry_set_perm(entry.get(), e.mode);
        // A fixed modification time makes the same entries give the same archive bytes on every
        // run.
        archive_entry_set_mtime(entry.get(), 1'700'000'000, 0);
        switch (e.type) {
            case ArchiveEntry::Type::file:
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
                break;
            case ArchiveEntry::Type::folder:
                archive_entry_set_filetype(entry.get(), AE_IFDIR);
                break;
            case ArchiveEntry::Type::link:
                archive_entry_set_filetype(entry.get(), AE_IFLNK);
                archive_entry_set_symlink(entry.get(), e.content.c_str());
                break;
            case ArchiveEntry::Type::hardlink:
                // A hard link is written as a regular-file header with no size; the path in
                // content is what an extractor links it to.
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                archive_entry_set_hardlink(entry.get(), e.content.c_str());
                break;
            case ArchiveEntry::Type::fifo:
                archive_entry_set_filetype(entry.get(), AE_IFIFO);
                break;
        }
        check(archive_write_header(writer, entry.get()), writer);
        // Folders, links, fifos and empty files get a header only.
        if (e.type == ArchiveEntry::Type::file && !e.content.empty()) {
            if (archive_write_data(writer, e.content.data(), e.content.size()) < 0) {
                throw std::runtime_error(archive_error_string(writer));
            }
        }
    }
    check(archive_write_close(writer), writer);
    return out;
}

std::vector<ArchiveEntry> bundle_entries(const std::string& version, const std::string& log,
                                         const std::string& printed) {
    using Type = ArchiveEntry::Type;
    // The generated quillmere script appends the version and its arguments to the log, then prints
    // the given text, so a test can see which version ran and with what arguments.
    const std::string program = "#!/bin/sh\necho \"" + version + " $*\" >> '" + log + "'\necho '" + printed + "'\n";
    return {
        {"Quillmere.app/", Type::folder, "", 0755},
        {"Quillmere.app/Contents/", Type::folder, "", 0755},
        {"Quillmere.app/Contents/MacOS/", Type::folder, "", 0755},
        {"Quillmere.app/Contents/MacOS/quillmere-app", Type::file, "app " + version + "\n", 0755},
        {"Quillmere.app/Contents/MacOS/quillmere", Type::file, program, 0755},
        {"Quillmere.app/Contents/Resources/marker", Type::file, version + "\n", 0644},
    };
}

}  // namespace app_testing
