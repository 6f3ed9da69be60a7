/*
 * Reads what Claude Code keeps on disk for a session. The transcript lookup looks in each project
 * folder under the configuration folder for the session's .jsonl file and keeps the newest one.
 * The mode search reads that file backwards in 256 KiB windows through ReadFile's positioned
 * reads. A line split at a window edge is carried into the next, earlier window, and candidate
 * lines are parsed as JSON from the newest back. The socket lookup walks a fixed order of
 * temporary folders and accepts a folder and socket only when both belong to the current user.
 */
#include "resume/transcripts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "util/files.h"
#include "util/json.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace resume {

namespace {

// Bytes read per backward step in session_permission_mode; a longer line is carried across several
// steps.
constexpr std::size_t kModeWindow = 262'144;
constexpr off_t kContainsTail = 2'097'152;
// Used when settings give no dialogExpiry or one that is not recognised.
constexpr std::chrono::seconds kDefaultDialogExpiry{300};

bool is_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// An open read-only descriptor, closed when it goes.
class ReadFile {
public:
    // A failed open leaves fd_ negative, and size and read_at then return none.
    explicit ReadFile(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~ReadFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    ReadFile(const ReadFile&) = delete;
    ReadFile& operator=(const ReadFile&) = delete;

    bool is_open() const { return fd_ >= 0; }
    std::optional<off_t> size() const {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return std::nullopt;
        return st.st_size;
    }
    // Exactly `length` bytes from `offset`; none on an error or a short read.
    std::optional<std::string> read_at(off_t offset, std::size_t length) const {
        std::string bytes(length, '\0');
        std::size_t done = 0;
        while (done < length) {
            // pread leaves the descriptor's offset alone. Each retry resumes at offset + done: a
            // 10-byte request that returns 4 next asks for 6 bytes at offset + 4.
            const ssize_t n = ::pread(fd_, bytes.data() + done, length - done, offset + static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            // 0 means the file ended before `length` bytes, for example because it shrank after
            // its size was taken.
            if (n <= 0) return std::nullopt;
            done += static_cast<std::size_t>(n);
        }
        return bytes;
    }

private:
    int fd_;
};

// A transcript line that records the session's mode: a main-conversation
// "user" entry with a known "permissionMode".
std::optional<PermissionMode> mode_of_line(std::string_view line) {
    // A plain text test first, so most lines are never parsed as JSON.
    if (line.find("\"permissionMode\"") == std::string_view::npos) return std::nullopt;
    const auto entry = util::parse_json(line);
    if (!entry || !entry->is_object()) return std::nullopt;
    if (util::json_str(*entry, "type") != "user") return std::nullopt;
    // Side-conversation entries are skipped even when they carry a mode.
    if (util::json_true(*entry, "isSidechain")) return std::nullopt;
    const auto mode = util::as_str(util::field(*entry, "permissionMode"));
    if (!mode) return std::nullopt;
    // When parse gives none, last_mode_in moves on to an earlier line.
    return PermissionMode::parse(*mode);
}

// The last line of the text that records a mode.
std::optional<PermissionMode> last_mode_in(std::string_view text) {
    std::size_t end = text.size();
    for (;;) {
        // Walks lines from the end. With "a\nb" it tries "b" (begin 2) first, then "a" once rfind
        // finds no earlier newline.
        const std::size_t newline = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
        const std::size_t begin = newline == std::string_view::npos ? 0 : newline + 1;
        std::string_view line = text.substr(begin, end - begin);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (auto mode = mode_of_line(line)) return mode;
        if (newline == std::string_view::npos) return std::nullopt;
        end = newline;
    }
}

}  // namespace

// Slashes are outside the allowed set, so an id cannot leave its project folder once it becomes a
// file name.
bool valid_session_id(std::string_view session_id) {
    // An id that begins with "-" would reach `claude --resume` as an option.
    return !session_id.empty() && !session_id.starts_with('.') && !session_id.starts_with('-') &&
           std::ranges::all_of(session_id, is_id_char);
}

std::optional<fs::path> find_transcript(const fs::path& config_dir, std::string_view session_id) {
    if (!valid_session_id(session_id)) return std::nullopt;
    std::error_code ec;
    // A missing or unreadable projects folder gives none.
    fs::directory_iterator projects(config_dir / "projects", ec);
    if (ec) return std::nullopt;

    const std::string file_name = fmt::format("{}.jsonl", session_id);
    std::optional<fs::path> best;
    fs::file_time_type best_time{};
    // An iteration error stops the scan but keeps the best match found so far.
    for (; projects != fs::directory_iterator(); projects.increment(ec)) {
        if (ec) break;
        fs::path candidate = projects->path() / file_name;
        if (!fs::exists(fs::status(candidate, ec)) || ec) continue;
        auto modified = fs::last_write_time(candidate, ec);
        // An unreadable time counts as the earliest, so such a file wins only if nothing newer is
        // met.
        if (ec) modified = fs::file_time_type{};
        if (!best || modified > best_time) {
            best = std::move(candidate);
            best_time = modified;
        }
    }
    return best;
}

std::optional<PermissionMode> session_permission_mode(const fs::path& transcript) {
    ReadFile file(transcript);
    if (!file.is_open()) return std::nullopt;
    const auto size = file.size();
    // An empty file or a failed fstat gives none.
    if (!size || *size <= 0) return std::nullopt;

    off_t window_end = *size;
    std::string carried;
    while (window_end > 0) {
        // A 600,000-byte file is read from 337,856 to the end, then from 75,712 to 337,856, then
        // from 0 to 75,712.
        const off_t window_start = window_end > static_cast<off_t>(kModeWindow) ? window_end - kModeWindow : 0;
        auto bytes = file.read_at(window_start, static_cast<std::size_t>(window_end - window_start));
        if (!bytes) return std::nullopt;
        // The carried bytes begin the later window, so they go after this window's bytes to rejoin
        // the split line.
        std::string buffer = std::move(*bytes) + carried;
        carried.clear();
        if (window_start > 0) {
            // The head of the buffer is the tail of a line that began earlier.
            const auto newline = buffer.find('\n');
            // With no newline, the whole window may lie inside one line, so all of it waits for
            // the earlier window.
            if (newline == std::string::npos) {
                carried = std::move(buffer);
                buffer.clear();
            } else {
                // The split part, with its newline, joins the earlier window, and what remains
                // holds only whole lines.
                carried = buffer.substr(0, newline + 1);
                buffer.erase(0, newline + 1);
            }
        }
        // The newest lines of this window are tried first, and an earlier window is read only when
        // this one names no mode.
        if (!buffer.empty())
            if (auto mode = last_mode_in(util::lossy_utf8(buffer))) return mode;
        window_end = window_start;
    }
    return std::nullopt;
}

bool transcript_contains(const fs::path& path, std::string_view bytes) {
    if (bytes.empty()) return false;
    ReadFile file(path);
    if (!file.is_open()) return false;
    const auto size = file.size();
    if (!size) return false;
    // For a 3 MiB file the search starts at offset 1,048,576; a file under 2 MiB is searched
    // whole.
    const off_t start = *size >= kContainsTail ? *size - kContainsTail : 0;
    // A short read, as when the file shrinks, gives false rather than a search of part of the
    // tail.
    const auto tail = file.read_at(start, static_cast<std::size_t>(*size - start));
    return tail && tail->find(bytes) != std::string::npos;
}

std::optional<std::chrono::seconds> dialog_expiry(const fs::path& config_dir) {
    // A missing file, a missing key or a value that is not text all fall through to the 300-second
    // default.
    const auto settings = util::read_json(config_dir / "settings.json");
    const auto value = settings ? util::as_str(util::field(*settings, "dialogExpiry")) : std::nullopt;
    // Only these exact texts are known; any other value, such as "5m", also gets 300 seconds.
    if (value == "60s") return std::chrono::seconds(60);
    if (value == "10m") return std::chrono::seconds(600);
    if (value == "never") return std::nullopt;
    return kDefaultDialogExpiry;
}

namespace {

std::vector<fs::path> socket_folders() {
    // The order decides which socket wins: both fixed /tmp folders come before the environment
    // ones.
    std::vector<fs::path> folders{"/tmp/cc-socks", fmt::format("/tmp/cc-socks-{}", ::getuid())};
    for (const char* name : {"XDG_RUNTIME_DIR", "CLAUDE_CODE_TMPDIR", "TMPDIR"}) {
        const char* value = std::getenv(name);
        // Relative values are ignored, so the result does not depend on the working directory.
        if (value != nullptr && fs::path(value).is_absolute()) folders.push_back(fs::path(value) / "cc-socks");
    }
    return folders;
}

}  // namespace

std::optional<fs::path> session_socket(pid_t pid) {
    const uid_t me = ::getuid();
    for (const auto& folder : socket_folders()) {
        struct stat dir {}, file {};
        const fs::path candidate = folder / fmt::format("{}.sock", pid);
        // /tmp is everybody's: a folder or socket another user made there
        // would receive the wake text.
        if (::lstat(folder.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode) || dir.st_uid != me) continue;
        // lstat does not follow links, so a link in place of the folder or the socket is rejected.
        if (::lstat(candidate.c_str(), &file) != 0 || !S_ISSOCK(file.st_mode) || file.st_uid != me) continue;
        return candidate;
    }
    return std::nullopt;
}

// lossy_utf8 replaces non-UTF-8 bytes in the path, so the address is always text.
std::string session_address(const fs::path& socket) { return fmt::format("uds:{}", util::lossy_utf8(socket.string())); }

}  // namespace resume
