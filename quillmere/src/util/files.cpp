#include "util/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "util/platform.h"

namespace util {

namespace {

constexpr std::size_t kStdinLimit = 1 << 20;

constexpr std::string_view kTemporaryMark = ".tmp";

// Each write gets a sibling of its own, "state.tmp4242-7": the process id
// keeps processes apart and the counter keeps apart the threads of one.
std::filesystem::path temporary_sibling(const std::filesystem::path& target) {
    static std::atomic<std::uint64_t> counter{0};
    std::string name = target.stem().string();
    name += std::string(kTemporaryMark) + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1));
    return target.parent_path() / name;
}

bool all_digits(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Whether the name is one temporary_sibling makes, for the stem (any stem
// when it is empty).
bool is_temporary_sibling(std::string_view name, std::string_view stem) {
    const auto mark = name.rfind(kTemporaryMark);
    if (mark == std::string_view::npos || mark == 0) return false;
    if (!stem.empty() && name.substr(0, mark) != stem) return false;
    const std::string_view numbers = name.substr(mark + kTemporaryMark.size());
    const auto dash = numbers.find('-');
    return dash != std::string_view::npos && all_digits(numbers.substr(0, dash)) && all_digits(numbers.substr(dash + 1));
}

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
        else if (n == 0) return fail(os_error(EIO));
        else if (errno != EINTR) return fail(os_error(errno));
    }
    return {};
}

// The folder's entry for a renamed file reaches the disk only with the
// folder: until it does, the write may not survive a power cut.
Result<void> sync_folder(const std::filesystem::path& folder) {
    const std::filesystem::path dir = folder.empty() ? std::filesystem::path(".") : folder;
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(os_error(errno));
    Result<void> synced = full_sync(fd);
    close(fd);
    return synced;
}

Result<void> fill_and_sync(int fd, std::string_view bytes, unsigned mode) {
    // The requested mode is narrowed by the umask; fchmod sets it exactly.
    if (fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(os_error(errno));
    if (auto written = write_all(fd, bytes); !written) return written;
    return full_sync(fd);
}

struct ReadOutcome {
    std::string bytes;
    bool failed = false;  // a read error ended the reading early
};

ReadOutcome read_fd(int fd, std::size_t limit) {
    ReadOutcome out;
    char buffer[65536];
    while (out.bytes.size() < limit) {
        const ssize_t n = read(fd, buffer, std::min(sizeof buffer, limit - out.bytes.size()));
        if (n > 0) out.bytes.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0) break;
        else if (errno != EINTR) {
            out.failed = true;
            break;
        }
    }
    return out;
}

}  // namespace

Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes) {
    return write_atomic(target, bytes, 0600);
}

Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes, unsigned mode) {
    std::filesystem::path temp;
    int fd = -1;
    // A name that is taken (a sibling left behind by a crashed process of the
    // same id, or a file or link planted by anyone who can write the folder)
    // is passed over for the next: the exclusive creation never opens,
    // follows or replaces it. The counter only goes up, so each taken name
    // costs one try in the life of the process.
    while (fd < 0) {
        temp = temporary_sibling(target);
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return fail(os_error(errno));
    }

    Result<void> result = fill_and_sync(fd, bytes, mode);
    if (close(fd) != 0 && result && errno != EINTR) result = fail(os_error(errno));
    if (result && std::rename(temp.c_str(), target.c_str()) != 0) result = fail(os_error(errno));
    if (!result) {
        unlink(temp.c_str());
        return result;
    }
    return sync_folder(target.parent_path());
}

void remove_leftover_siblings(const std::filesystem::path& folder, std::string_view stem) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_temporary_sibling(it->path().filename().native(), stem)) continue;
        std::error_code ignored;
        if (it->is_regular_file(ignored)) std::filesystem::remove(it->path(), ignored);
    }
}

Result<void> write_json_atomic(const std::filesystem::path& target, const Json& value) {
    return write_atomic(target, dump_pretty(value));
}

Result<std::optional<std::string>> read_file(const std::filesystem::path& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return fail(os_error(errno));
    }
    ReadOutcome read = read_fd(fd, SIZE_MAX);
    const int error = errno;  // read_fd's failing read set it; close must not change it first
    close(fd);
    if (read.failed) return fail(os_error(error));
    return std::optional<std::string>(std::move(read.bytes));
}

std::optional<Json> read_json(const std::filesystem::path& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const ReadOutcome read = read_fd(fd, SIZE_MAX);
    close(fd);
    if (read.failed) return std::nullopt;
    return parse_json(read.bytes);
}

Json read_stdin_json() {
    // A read error keeps what came before it.
    const ReadOutcome read = read_fd(STDIN_FILENO, kStdinLimit);
    return parse_json(read.bytes).value_or(Json(nullptr));
}

std::optional<std::string> read_stdin_line() {
    char* line = nullptr;
    std::size_t capacity = 0;
    const ssize_t length = ::getline(&line, &capacity, stdin);
    std::optional<std::string> text;
    if (length >= 0) text.emplace(line, static_cast<std::size_t>(length));
    std::free(line);
    if (text && text->ends_with('\n')) text->pop_back();
    return text;
}

}  // namespace util
