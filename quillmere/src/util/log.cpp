#include "util/log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "util/env.h"
#include "util/files.h"
#include "util/text.h"

namespace util {

namespace {

constexpr off_t kRotateAbove = 1'000'000;

int open_log(const std::filesystem::path& path) {
    return open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

// Moves the log, found over its size, to quillmere.log.1. Several processes
// may find the same file oversized at once: each rotates only while it holds
// the lock on that file and only when the path still names it, so a file
// that another process has just begun is never moved over the previous
// generation.
void rotate(int& fd, const std::filesystem::path& path, const struct stat& open_st) {
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat path_st;
    if (stat(path.c_str(), &path_st) == 0 && path_st.st_dev == open_st.st_dev &&
        path_st.st_ino == open_st.st_ino) {
        std::filesystem::path previous = path;
        previous += ".1";
        std::rename(path.c_str(), previous.c_str());
    }
    flock(fd, LOCK_UN);
    // Whoever rotated, the path now names the file to append to (or, after a
    // failed rename, still the old one).
    if (int fresh = open_log(path); fresh >= 0) {
        close(fd);
        fd = fresh;
    }
}

std::string format_line(std::string_view tag, std::string_view message) {
    std::string shown_tag = tag.empty() ? std::string("-") : lossy_utf8(tag);
    const std::size_t width = char_count(shown_tag);
    if (width < 12) shown_tag.append(12 - width, ' ');

    std::string text;
    const std::string clean = lossy_utf8(message);
    text.reserve(clean.size());
    for (char c : clean) {
        if (c == '\n') text += " \u23CE ";
        else text += c;
    }
    return fmt::format("{}  {}  {}\n", format_time(static_cast<std::int64_t>(now_ms())), shown_tag,
                       text);
}

constexpr std::string_view log_name = "quillmere.log";

std::filesystem::path log_path() { return data_dir() / log_name; }

// The last n lines of the text; a "\r" before a line feed is left out.
std::vector<std::string> last_lines(std::string_view text, std::uint64_t n) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    }
    const std::size_t first = lines.size() > n ? lines.size() - n : 0;
    return {lines.begin() + static_cast<std::ptrdiff_t>(first), lines.end()};
}

// The log file kept open between lines: opening it for each line cost more
// than the line's own write. It is opened again when the data folder
// changes, when the file was removed, and once it is full, whoever
// rotated it.
struct OpenLog {
    std::mutex mutex;
    std::filesystem::path path;
    int fd = -1;

    void drop() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
};

OpenLog& open_log_file() {
    // Never destroyed: threads may log while the process exits.
    static OpenLog* log = new OpenLog;
    return *log;
}

// A descriptor of the log at `path`, ready to append to; -1 when it cannot
// be opened. Called with the log's mutex held.
int current_log(OpenLog& log, const std::filesystem::path& path) {
    struct stat st;
    if (log.fd >= 0 && (log.path != path || fstat(log.fd, &st) != 0 || st.st_nlink == 0)) log.drop();
    if (log.fd < 0) {
        log.fd = open_log(path);
        log.path = path;
        if (log.fd < 0 || fstat(log.fd, &st) != 0) return log.fd;
    }
    if (st.st_size > kRotateAbove) rotate(log.fd, path, st);
    return log.fd;
}

}  // namespace

void log_line(std::string_view tag, std::string_view message) {
    const std::string line = format_line(tag, message);
    OpenLog& log = open_log_file();
    std::lock_guard lock(log.mutex);
    const int fd = current_log(log, log_path());
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = write(fd, line.data() + done, line.size() - done);
        if (n > 0) done += static_cast<std::size_t>(n);
        else if (n == 0 || errno != EINTR) break;
    }
}

std::vector<std::string> last_log_lines(std::uint64_t n) {
    // Read where the log is, without making the folder first (data_dir's
    // stat): a missing folder reads as no lines all the same.
    auto bytes = read_file(data_folder() / log_name);
    if (!bytes || !*bytes || !is_valid_utf8(**bytes)) return {};
    return last_lines(**bytes, n);
}

std::string format_time(std::int64_t ms) {
    auto floor_div = [](std::int64_t a, std::int64_t b) {
        return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
    };
    const std::int64_t secs = floor_div(ms, 1000);
    const std::int64_t days = floor_div(secs, 86400);
    const std::int64_t of_day = secs - days * 86400;

    const std::int64_t z = days + 719468;
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t year = yoe + era * 400;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    if (month <= 2) ++year;

    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, of_day / 3600,
                       of_day % 3600 / 60, of_day % 60);
}

}  // namespace util
