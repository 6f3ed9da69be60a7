/*
 * Plays back one scripted run of the fake `claude` program, taking JSON step objects that the
 * caller has already parsed. run_steps sends each step to run_step, which always acts on a step's
 * keys in one fixed order, whatever their order in the JSON. Every byte goes through put with
 * plain write calls, so nothing is held in a buffer when the process stops. finish and end_as end
 * the process and remove the file last given to remove_at_finish, which is kept in a
 * function-local static; an empty path means no file.
 */
#include "script.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace fake_claude {

namespace {

// Function-local static, so the path exists before any caller uses it; finish treats an empty path
// as no file.
std::string& finish_file() {
    static std::string path;
    return path;
}

// Reads two hex digits per byte and skips single spaces between pairs: "0a ff" gives the bytes
// 0x0a and 0xff. A lone trailing digit is dropped by the loop bound.
std::string from_hex(std::string_view hex) {
    std::string bytes;
    for (std::size_t at = 0; at + 1 < hex.size(); at += 2) {
        if (hex[at] == ' ') {
            // With the loop's += 2, this moves ahead by one character, past the space only.
            --at;
            continue;
        }
        bytes += static_cast<char>(std::stoi(std::string(hex.substr(at, 2)), nullptr, 16));
    }
    return bytes;
}

void sleep_ms(std::int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void start_grandchild(const util::Json& how) {
    const pid_t pid = ::fork();
    // The parent, and a failed fork's -1, return to the script; only the child goes on. It keeps
    // the inherited standard output and error open for as long as it sleeps.
    if (pid != 0) return;
    // A new session takes the child out of the group, so a signal sent to the run's process group
    // does not reach it.
    if (util::json_true(how, "newSession")) ::setsid();
    if (const auto file = util::as_str(util::field(how, "pidFile"))) {
        const int fd = ::open(file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        put(fd, std::to_string(::getpid()));
        ::close(fd);
    }
    if (util::json_true(how, "ignoreTerm")) ::signal(SIGTERM, SIG_IGN);
    // Ends with _exit, not finish, so the grandchild never removes the running turn's file.
    sleep_ms(util::json_i64(how, "holdMs", 0));
    ::_exit(0);
}

// Reads the pipe to its end. Opened without waiting for a writer: when none
// holds it (the test let go already), the end comes at once.
void read_to_end(const std::string& path) {
    // Opening a FIFO for reading without O_NONBLOCK would block until some writer opens it.
    // Blocking mode is set back afterwards so that read waits for data instead of failing with
    // EAGAIN.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A return of 0 means every writer has closed. An interrupted read is retried, and any
        // other error stops the wait.
        if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    ::close(fd);
}

void append_line(const util::Json& how) {
    const std::string file = util::json_str(how, "file");
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    put(fd, util::json_str(how, "text") + "\n");
    ::close(fd);
}

// The handler goes back to the default first, so a SIGTERM that an earlier "ignoreTerm" set to
// ignore still ends the run. finish runs only when the raised signal leaves the process alive, and
// it reports the shell convention: 9 gives 137.
[[noreturn]] void end_by_signal(int signal) {
    ::signal(signal, SIG_DFL);
    ::raise(signal);
    finish(128 + signal);
}

void run_step(const util::Json& step) {
    // A repeat of 0 or below skips every output key. The pauses, signals and exits further down
    // still run once.
    const auto repeat = util::json_i64(step, "repeat", 1);
    for (std::int64_t i = 0; i < repeat; ++i) {
        if (const auto* out = util::field(step, "out")) put_line(*out);
        if (const auto raw = util::as_str(util::field(step, "raw"))) put(1, *raw);
        if (const auto raw = util::as_str(util::field(step, "rawHex"))) put(1, from_hex(*raw));
        if (const auto err = util::as_str(util::field(step, "err"))) put(2, *err);
        if (const auto err = util::as_str(util::field(step, "errHex"))) put(2, from_hex(*err));
    }
    if (const auto ms = util::as_i64(util::field(step, "sleepMs"))) sleep_ms(*ms);
    if (util::json_true(step, "ignoreTerm")) ::signal(SIGTERM, SIG_IGN);
    if (const auto* how = util::field(step, "grandchild")) start_grandchild(*how);
    if (const auto fifo = util::as_str(util::field(step, "waitFifo"))) read_to_end(*fifo);
    if (const auto* how = util::field(step, "append")) append_line(*how);
    // pause waits for signals forever. Only a signal that ends the process leaves this loop.
    if (util::json_true(step, "hang"))
        for (;;) ::pause();
    if (const auto signal = util::as_i64(util::field(step, "signal"))) end_by_signal(static_cast<int>(*signal));
    if (const auto code = util::as_i64(util::field(step, "exit"))) finish(static_cast<int>(*code));
}

}  // namespace

// Writes in a loop until every byte is out, because one write may take only part of them. EINTR is
// retried, and any other error or a zero-byte write ends the loop silently.
void put(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void put_line(const util::Json& value) { put(1, util::dump(value) + "\n"); }

void remove_at_finish(std::string path) { finish_file() = std::move(path); }

void finish(int code) {
    if (!finish_file().empty()) ::unlink(finish_file().c_str());
    // std::_Exit runs no atexit handlers or static destructors. Output has already gone out
    // through write, so nothing is lost.
    std::_Exit(code);
}

void run_steps(const util::Json& steps) {
    // Anything that is not an array, including null, runs no steps.
    if (!steps.is_array()) return;
    for (const auto& step : steps) run_step(step);
}

void end_as(const util::Json& script, int code) {
    // A script-level "signal" takes precedence over "exit", and either one overrides the code the
    // caller passes.
    if (const auto signal = util::as_i64(util::field(script, "signal"))) end_by_signal(static_cast<int>(*signal));
    finish(static_cast<int>(util::json_i64(script, "exit", code)));
}

}  // namespace fake_claude
