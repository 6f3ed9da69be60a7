#pragma once
// The bodies of the threads that read a `claude` child's output pipes. Each
// takes its pipe and closes it when it ends.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "util/platform.h"
#include "util/result.h"

namespace resume {

// Standard output is kept whole up to this many bytes. Past it the first
// kOutputHead bytes and a rolling end are kept, each cut to whole lines, so
// that the first line (a turn's init line) and the last (its result) stay.
inline constexpr std::size_t kOutputCap = 32u << 20;
inline constexpr std::size_t kOutputHead = 4u << 20;
// Standard error keeps this many bytes.
inline constexpr std::size_t kErrorCap = 262'144;
// read_lines skips a line longer than this.
inline constexpr std::size_t kLongestLine = 1u << 20;

// Ends a reader from another thread while it waits on its pipe: a process
// that left the child's group (a new session of its own) may hold the pipe's
// other end open for as long as it lives.
class ReadStop {
public:
    // Fails with the system's sentence when no pipe can be made.
    static util::Result<ReadStop> make();
    // From any thread: the reader stops at its next wait, keeping what it read.
    void stop();
    // Readable once stop was called.
    int ready() const { return read_.get(); }

private:
    util::Descriptor read_;
    util::Descriptor write_;
};

// Everything read, to the end of input, a read error or a stop, as UTF-8
// text (past kOutputCap without its middle, see above); the empty text when
// anything read was not valid UTF-8.
std::string read_all(util::Descriptor pipe, const ReadStop* stop = nullptr);

// The first kErrorCap bytes as text, each invalid UTF-8 sequence replaced by
// U+FFFD; the rest is read and dropped until the end of input or a stop.
std::string read_capped(util::Descriptor pipe, const ReadStop* stop = nullptr);

namespace detail {
struct LineQueue;
}

// The sending end of a line channel; dropping it ends the channel.
class LineSender {
public:
    explicit LineSender(std::shared_ptr<detail::LineQueue> queue);
    LineSender(LineSender&&) noexcept = default;
    LineSender& operator=(LineSender&&) noexcept = default;
    ~LineSender();
    // False when the receiver is gone (the line is dropped).
    bool send(std::string line);

private:
    std::shared_ptr<detail::LineQueue> queue_;
};

// The receiving end; dropping it makes the sender's next send fail.
class LineReceiver {
public:
    explicit LineReceiver(std::shared_ptr<detail::LineQueue> queue);
    LineReceiver(LineReceiver&&) noexcept = default;
    LineReceiver& operator=(LineReceiver&&) noexcept = default;
    ~LineReceiver();

    enum class Next { Line, Nothing, Ended };
    // Waits at most `wait` for the next line: Line (put into `line`), Nothing
    // when none came in time, Ended when the sender is gone and every line
    // was taken.
    Next next(std::string& line, std::chrono::milliseconds wait);

private:
    std::shared_ptr<detail::LineQueue> queue_;
};

std::pair<LineSender, LineReceiver> line_channel();

// Sends every line (without its "\n" or "\r\n") over the channel until the
// end of input, a read error, a line that is not valid UTF-8, or a receiver
// that is gone; a line longer than kLongestLine is read to its end and
// skipped, or a stop. Then closes the pipe and drops the sender.
void read_lines(util::Descriptor pipe, LineSender sender, const ReadStop* stop = nullptr);

}  // namespace resume
