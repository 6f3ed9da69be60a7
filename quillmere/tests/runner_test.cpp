// The child runner against real children: process groups, deadlines, the
// ending of what a child leaves behind, and the readers of its output.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "resident/state/state.h"
#include "resident/wakes/recorded_run.h"
#include "resume/child.h"
#include "resume/readers.h"
#include "resume/runner.h"
#include "support/temp_home.h"
#include "support/wake_state.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using resume::GroupEnd;

namespace {

// Runs the script through /bin/sh -c in the given folder, "/" by default; the environment given
// holds only PATH, so the scripts find sleep, touch, setsid and the rest in /usr/bin or /bin.
resume::Command sh(const std::string& script, fs::path folder = "/") {
    return {"/bin/sh", {"-c", script}, std::move(folder), {{"PATH", "/usr/bin:/bin"}}};
}

// A failure to start fails the test with the runner's error text, and an empty ChildOutput comes
// back so the caller's own checks fail rather than dereferencing an error.
resume::ChildOutput run_sh(const std::string& script, std::chrono::milliseconds limit = 60s) {
    auto output = resume::run_bounded(sh(script), limit);
    EXPECT_TRUE(output.has_value()) << output.error();
    return output.value_or(resume::ChildOutput{});
}

// The state letter of /proc/{pid}/stat, or 0 when the process is gone.
char process_state(pid_t pid) {
    const std::string stat = testing_support::read_file(fmt::format("/proc/{}/stat", pid));
    // The command name between the parentheses may itself contain ") ", so the last occurrence is
    // searched; the state letter sits two characters after it. A text without ") " gives 0.
    const auto end_of_name = stat.rfind(") ");
    return end_of_name == std::string::npos ? 0 : stat[end_of_name + 2];
}

// Gone, or ended and waiting for a parent that is not ours to collect it.
bool ended(pid_t pid) {
    // Polls every 20 ms for up to 30 s; false means the process still ran in a live state the
    // whole time, which the callers report as a failure.
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
        const char state = process_state(pid);
        if (state == 0 || state == 'Z') return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// std::stol skips leading blanks and stops at the newline, so the "1234\n" that echo $! >&2 leaves
// on standard error gives 1234; an empty text throws std::invalid_argument.
pid_t first_number(const std::string& text) { return static_cast<pid_t>(std::stol(text)); }

// A pipe whose read end is handed to a reader.
struct TestPipe {
    util::Descriptor read;
    util::Descriptor write;
    TestPipe() {
        int fds[2];
        // O_CLOEXEC keeps both ends out of any program started meanwhile; an inherited write end
        // would hold the pipe open and the reader would never see end of file.
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read = util::Descriptor(fds[0]);
        write = util::Descriptor(fds[1]);
    }
    void put(std::string_view bytes) {
        while (!bytes.empty()) {
            // A write may take only part of the bytes, so the written prefix is dropped and the
            // rest retried; ASSERT_GT returns from put at once if a write fails.
            const ssize_t n = ::write(write.get(), bytes.data(), bytes.size());
            ASSERT_GT(n, 0);
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
};

// read_all of everything a writer thread puts into a pipe.
std::string read_all_of(const std::function<void(TestPipe&)>& write) {
    TestPipe pipe;
    // The writer runs on its own thread because read_all blocks until end of file, and a write
    // larger than the pipe's buffer would otherwise never finish. Resetting the write end
    // afterwards is what gives the reader its end of file.
    std::thread writer([&] {
        write(pipe);
        pipe.write.reset();
    });
    std::string text = resume::read_all(std::move(pipe.read));
    // Joined only after read_all returns, so the writer's last put has been read in full.
    writer.join();
    return text;
}

}  // namespace

TEST(Runner, ReturnsTheChildsOwnStatusWhenNothingIsLeft) {
    // Both outputs are captured separately, and exit 7 must come back as the child's own code.
    const auto output = run_sh("echo out; echo err >&2; exit 7");
    EXPECT_EQ(output.stdout, "out\n");
    EXPECT_EQ(output.stderr, "err\n");
    EXPECT_EQ(output.exit_code, 7);
    EXPECT_FALSE(output.timed_out);
    EXPECT_FALSE(output.error.has_value());
    // Nothing of the group outlived the child, so no signal was sent at all.
    EXPECT_EQ(output.group_end, GroupEnd::NothingLeft);
}

TEST(Runner, EndsWhatTheChildLeftWhileTheChildIsStillUnreaped) {
    testing_support::TempHome home;
    const fs::path seen = home.file("seen");
    const fs::path ready = home.file("ready");
    // The grandchild keeps both outputs open; when SIGTERM reaches it, it
    // records how its parent (the child, exited by then) stands. The child
    // ends once the grandchild's trap is set.
    const auto output = run_sh(fmt::format(
        "( trap 'cat /proc/$$/stat > {0}; exit 0' TERM; touch {1}; while :; do sleep 0.05; done ) &\n"
        "echo $! >&2\n"
        "while [ ! -e {1} ]; do sleep 0.01; done\n"
        "exit 3",
        seen.string(), ready.string()));
    // The child exits with 3 by itself once the grandchild's trap is set, so this is no timeout,
    // yet the grandchild still running had to be ended with SIGTERM.
    EXPECT_EQ(output.exit_code, 3);
    EXPECT_FALSE(output.timed_out);
    EXPECT_EQ(output.group_end, GroupEnd::Terminated);
    const std::string parent = testing_support::read_file(seen);
    ASSERT_NE(parent.rfind(") "), std::string::npos) << parent;
    // The grandchild saw its parent in state Z: the runner signalled the group while the child was
    // still unreaped. An unreaped child keeps its pid, which is also the group id, from being
    // reused, so the signal cannot reach an unrelated group.
    EXPECT_EQ(parent[parent.rfind(") ") + 2], 'Z') << "the child was reaped before its group was ended: " << parent;
    // The grandchild's pid was echoed to standard error; it must be gone or a zombie after the
    // run.
    EXPECT_TRUE(ended(first_number(output.stderr)));
}

TEST(Runner, AProcessThatIgnoresSigtermGetsSigkill) {
    // An ignored SIGTERM stays ignored in the background sleep and across exec, so neither process
    // dies from it; after the 1 s limit only SIGKILL can end them, and a killed child has no exit
    // code.
    const auto output = run_sh("trap '' TERM; sleep 60 & echo $! >&2; exec sleep 60", 1s);
    EXPECT_TRUE(output.timed_out);
    EXPECT_EQ(output.exit_code, std::nullopt);
    EXPECT_EQ(output.group_end, GroupEnd::Killed);
    EXPECT_TRUE(ended(first_number(output.stderr)));
}

TEST(Runner, AProcessInASessionOfItsOwnHoldsTheOutputsNoLongerThanTheGrace) {
    // The escaped process keeps both outputs open and is out of reach of the
    // group's end; the run returns with what was read while it still lives.
    testing_support::TempHome home;
    const fs::path ready = home.file("ready");
    // setsid puts the sleep in a new session and process group, beyond the reach of a signal to
    // the child's group, while it still inherits both output pipes. The child waits for the ready
    // file, so "started" is printed only once the escaped process lives.
    const std::string escape = fmt::format(
        "setsid sh -c 'touch {0}; exec sleep 20' & echo $! >&2\n"
        "while [ ! -e {0} ]; do sleep 0.01; done\n"
        "echo started\n",
        ready.string());
    struct Case {
        const char* what;
        std::string end;
        std::chrono::milliseconds limit;
        bool timed_out;
        std::optional<int> exit_code;
    };
    const Case cases[] = {
        {"past the deadline", "exec sleep 60", 1s, true, std::nullopt},
        {"after the child's own end", "exit 4", 60s, false, 4},
    };
    for (const auto& c : cases) {
        // The ready file of the previous case is removed so this case waits for its own escaped
        // process.
        fs::remove(ready);
        const auto output = run_sh(escape + c.end, c.limit);
        const pid_t escaped = first_number(output.stderr);
        // Read before the kill: a live state here proves run_bounded returned without waiting for
        // the escaped process to end; the kill then keeps it from outliving the test.
        const char state = process_state(escaped);
        ::kill(escaped, SIGKILL);
        EXPECT_TRUE(state != 0 && state != 'Z') << c.what << ": the run waited for the escaped process";
        EXPECT_EQ(output.stdout, "started\n") << c.what;
        EXPECT_EQ(output.timed_out, c.timed_out) << c.what;
        EXPECT_EQ(output.exit_code, c.exit_code) << c.what;
    }
}

TEST(Runner, ALimitOfZeroEndsARunningChildAfterTheFirstPoll) {
    // With a zero limit, the deadline has passed at the first poll, so the running sleep is ended
    // with SIGTERM and the run counts as timed out.
    const auto output = run_sh("exec sleep 60", 0ms);
    EXPECT_TRUE(output.timed_out);
    EXPECT_EQ(output.exit_code, std::nullopt);
    EXPECT_EQ(output.group_end, GroupEnd::Terminated);
}

TEST(Runner, TheRecordingFormShowsTheRunningChildAndASignalFromElsewhereLeavesNoCode) {
    testing_support::WakeState state;
    // operator[] inserts 0 for a missing key, so 0 here means the child's pid is not yet recorded.
    auto pid_in_flight = [&] {
        return state->in_flight.with([](resident::InFlight& in_flight) { return in_flight["s1"]; });
    };
    std::optional<util::Result<resume::ChildOutput>> result;
    // run_recorded blocks until the child ends, so it runs on its own thread while the test looks
    // up the pid and kills it.
    std::thread run([&] { result = resident::run_recorded(sh("exec sleep 60"), 60s, "s1", *state); });
    // Polls every 5 ms for up to 30 s until the pid appears in the in-flight map.
    for (auto until = std::chrono::steady_clock::now() + 30s;
         pid_in_flight() == 0 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(5ms);
    const auto pid = static_cast<pid_t>(pid_in_flight());
    ASSERT_NE(pid, 0);
    // The child, leading a group of its own.
    EXPECT_EQ(::getpgid(pid), pid);
    ::kill(pid, SIGKILL);
    run.join();
    ASSERT_TRUE(result && result->has_value());
    EXPECT_EQ((*result)->exit_code, std::nullopt);
    EXPECT_FALSE((*result)->timed_out);
}

TEST(Runner, KeepsTheFirst256KibOfStandardErrorAndLetsTheChildFinish) {
    // 307200 bytes (300 KiB) of 'e' go to standard error; only 262144 (256 KiB) are kept, yet the
    // rest must still be drained so tr never blocks and "finished" is printed.
    const auto output = run_sh("head -c 307200 /dev/zero | tr '\\0' e >&2; echo finished");
    EXPECT_EQ(output.stderr.size(), 262'144u);
    EXPECT_EQ(output.stderr.find_first_not_of('e'), std::string::npos);
    EXPECT_EQ(output.stdout, "finished\n");
    EXPECT_EQ(output.exit_code, 0);
}

TEST(Runner, InvalidUtf8EmptiesStandardOutputAndIsReplacedOnStandardError) {
    // \377 is never valid in UTF-8: on standard output it empties the whole text, on standard
    // error it becomes U+FFFD, the three bytes EF BF BD.
    const auto output = run_sh("printf 'ok\\377'; printf 'a\\377b' >&2");
    EXPECT_EQ(output.stdout, "");
    EXPECT_EQ(output.stderr, "a\xEF\xBF\xBD" "b");
}

TEST(Runner, FailsToStartWithTheSystemsSentenceAndRecordsNothing) {
    testing_support::WakeState state;
    // s1 is set to 0 beforehand so the check below shows that a failed start records no pid over
    // it.
    state->in_flight.with([](resident::InFlight& in_flight) { in_flight["s1"] = 0; });
    struct Case {
        const char* what;
        resume::Command command;
    };
    const Case cases[] = {
        {"no such program", {state.home.file("claude"), {}, "/", {}}},
        {"no such folder", sh("true", state.home.file("gone"))},
    };
    for (const auto& c : cases) {
        const auto output = resident::run_recorded(c.command, 10s, "s1", *state);
        ASSERT_FALSE(output.has_value()) << c.what;
        // Both failures report the system's ENOENT sentence followed by "(os error 2)".
        EXPECT_EQ(output.error(), "No such file or directory (os error 2)") << c.what;
        EXPECT_EQ(state->in_flight.with([](resident::InFlight& in_flight) { return in_flight; }),
                  (resident::InFlight{{"s1", 0}}))
            << c.what;
    }
}

TEST(Runner, KeepsTheInitAndResultLinesOfAnOutputPastTheCap) {
    const std::string init = R"({"type":"system","subtype":"init","session_id":"s"})";
    const std::string result = R"({"type":"result","subtype":"success","is_error":false,"result":"é"})";
    const std::string filler = R"({"type":"assistant","message":{"content":"a line of the middle, over and over"}})";
    // 600000 filler lines of about 86 bytes each come to roughly 50 MB, far over kOutputCap, so a
    // middle must be dropped between the init line and the result line.
    const auto output = run_sh(fmt::format("echo '{}'; yes '{}' | head -n 600000; echo '{}'", init, filler, result));
    EXPECT_EQ(output.exit_code, 0);
    EXPECT_LE(output.stdout.size(), resume::kOutputCap);
    // Whole lines are kept on each side of the cut, so at most about one filler line's worth of
    // room is lost per side below the cap.
    EXPECT_GT(output.stdout.size(), resume::kOutputCap - 2 * filler.size());
    EXPECT_TRUE(output.stdout.starts_with(init + "\n" + filler + "\n"));
    EXPECT_TRUE(output.stdout.ends_with("\n" + filler + "\n" + result + "\n"));
    // Whole lines on both sides of the dropped middle.
    EXPECT_EQ(output.stdout.find(std::string("}") + "{"), std::string::npos);
}

TEST(ReadAll, ChecksUtf8AcrossReadsAndOverTheDroppedMiddle) {
    // A character split between two reads of the pipe is still whole.
    EXPECT_EQ(read_all_of([](TestPipe& pipe) { pipe.put(std::string(65'535, 'a') + "€\n"); }),
              std::string(65'535, 'a') + "€\n");
    // An invalid byte in the middle that is not kept still empties the output.
    const std::string line(1023, 'x');
    // C3 followed by '(' is an invalid sequence; the loop then writes 1024-byte lines until
    // kOutputCap plus 1 MiB have passed, so the output overflows the cap and a middle is dropped.
    const auto text = read_all_of([&](TestPipe& pipe) {
        pipe.put("first\n");
        pipe.put("bad \xC3(\n");
        for (std::size_t written = 0; written < resume::kOutputCap + (1u << 20); written += line.size() + 1)
            pipe.put(line + "\n");
    });
    EXPECT_EQ(text, "");
}

TEST(ReadLines, SendsEachLineAndStopsWhereItMust) {
    struct Case {
        const char* what;
        std::string input;
        std::vector<std::string> lines;
    };
    // One byte over kLongestLine, the longest line kept.
    const std::string long_line(resume::kLongestLine + 1, 'l');
    const Case cases[] = {
        {"line ends and a last line without one", "a\nb\r\n\nc", {"a", "b", "", "c"}},
        {"a line over 1 MiB is skipped", "before\n" + long_line + "\nafter\n", {"before", "after"}},
        {"a line of exactly 1 MiB is kept", std::string(resume::kLongestLine, 'k') + "\n",
         {std::string(resume::kLongestLine, 'k')}},
        {"invalid UTF-8 ends the reading", "one\n\xFF\nthree\n", {"one"}},
    };
    for (const auto& c : cases) {
        TestPipe pipe;
        auto [sender, receiver] = resume::line_channel();
        // The reader gets the read end and the sender; the test keeps the receiver, and the writer
        // thread closes its end to give end of file.
        std::thread reader(resume::read_lines, std::move(pipe.read), std::move(sender), nullptr);
        std::thread writer([&] {
            pipe.put(c.input);
            pipe.write.reset();
        });
        std::vector<std::string> lines;
        std::string line;
        for (;;) {
            // Waits up to 10 s for each line; any answer other than Line must be Ended, so a wait
            // that runs out fails the case.
            const auto next = receiver.next(line, 10s);
            if (next != resume::LineReceiver::Next::Line) {
                EXPECT_EQ(next, resume::LineReceiver::Next::Ended) << c.what;
                break;
            }
            lines.push_back(line);
        }
        writer.join();
        reader.join();
        EXPECT_EQ(lines, c.lines) << c.what;
    }
}

TEST(ReadLines, AReceiverThatGoesAwayStopsTheReaderAtTheNextLine) {
    TestPipe pipe;
    auto channel = resume::line_channel();
    std::thread reader(resume::read_lines, std::move(pipe.read), std::move(channel.first), nullptr);
    { auto gone = std::move(channel.second); }
    pipe.put("one\n");
    // The reader closed its end: the pipe reports an error to the writer
    // (asked for nothing else, poll waits for just that).
    pollfd end{pipe.write.get(), 0, 0};
    // Waits up to 30 s; 1 means the single descriptor has an event.
    ASSERT_EQ(::poll(&end, 1, 30'000), 1);
    EXPECT_NE(end.revents & POLLERR, 0);
    reader.join();
}
