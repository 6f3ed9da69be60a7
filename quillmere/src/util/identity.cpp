/*
 * Names the computer and this installation. computer_name is computed once: it prefers the name
 * macOS reports and falls back to host_name. host_name reads an override variable or gethostname,
 * with ".local" suffixes stripped. install_id reuses the id saved in the data folder, or makes one
 * from the host name plus a random part and tries to save it. random_bytes draws from OpenSSL's
 * generator and aborts the process when that fails.
 */
#include "util/identity.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/rand.h>

#include "util/encoding.h"
#include "util/env.h"
#include "util/files.h"
#include "util/platform.h"
#include "util/text.h"

namespace util {

namespace {

// The computer's own name as macOS gives it; none elsewhere or when it fails.
std::optional<std::string> system_computer_name() {
#ifdef __APPLE__
    auto run = run_capture("/usr/sbin/scutil", {"--get", "ComputerName"});
    if (!run || run->exit_code != 0) return std::nullopt;
    std::string name = trim(lossy_utf8(run->output));
    if (name.empty()) return std::nullopt;
    // Kept to at most 80 characters, with control characters removed.
    return clean_name(name, 80);
#else
    return std::nullopt;
#endif
}

// Up to five lower-case letters and digits.
std::string random_part() {
    std::string part;
    // The base64url symbols "-" and "_" are skipped, so the part can be shorter than five.
    for (char c : base64url(random_bytes(4))) {
        if (part.size() == 5) break;
        if (c >= 'A' && c <= 'Z') part += static_cast<char>(c - 'A' + 'a');
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) part += c;
    }
    return part;
}

}  // namespace

std::string computer_name() {
    // Thread-safe once: callers that come while it is computed wait for it.
    static const std::string name = [] {
        auto own = system_computer_name();
        return own ? *own : host_name();
    }();
    return name;
}

std::string host_name() {
    // The override wins even over gethostname.
    if (auto name = env_var("QUILLMERE_HOSTNAME")) return *name;
    char buffer[256] = {};
    if (gethostname(buffer, sizeof buffer) != 0) return "computer";
    // The buffer is zeroed and strnlen is bounded because a truncated name may lack its NUL.
    std::string name = lossy_utf8(std::string_view(buffer, strnlen(buffer, sizeof buffer)));
    return without_local_suffix(std::move(name));
}

std::string without_local_suffix(std::string name) {
    while (name.ends_with(".local")) name.resize(name.size() - 6);
    return name;
}

std::string clean_name(std::string_view text, std::size_t n) {
    std::string out;
    std::size_t kept = 0;
    // `n` counts characters, not bytes; dropped control characters do not count toward it.
    for (std::size_t at = 0; at < text.size() && kept < n;) {
        const Utf8Char c = next_char(text, at);
        at += c.bytes.size();
        if (is_control(c.code_point)) continue;
        // Writes the three-byte replacement character in place of c.bytes, so a replaced character
        // always appears in that form.
        if (c.code_point == 0xFFFD) out += "\xEF\xBF\xBD";
        else out += c.bytes;
        ++kept;
    }
    return out;
}

std::string install_id() {
    const auto path = data_dir() / "install";
    // A file that cannot be read, is not valid UTF-8 or is blank after trimming is treated as
    // missing. For example, host "studio" gives a new id such as "studio-ab12c".
    if (auto bytes = read_file(path); bytes && *bytes && is_valid_utf8(**bytes))
        if (std::string id = trim(**bytes); !id.empty()) return id;
    std::string id = clean_name(host_name(), 44) + "-" + random_part();
    (void)write_atomic(path, id);  // unsaved, the next call makes another
    return id;
}

std::string random_bytes(std::size_t n) {
    std::string bytes(n, '\0');
    // Zero bytes skips the generator; otherwise a failure aborts, so the function never returns
    // bytes it did not fill.
    if (n > 0 &&
        RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
        std::fputs("quillmere: the system's secure random generator failed\n", stderr);
        std::abort();
    }
    return bytes;
}

}  // namespace util
