#include "resume/readers.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>

#include "resume/child.h"
#include "util/spawn.h"
#include "util/text.h"

namespace resume {

namespace {

constexpr std::size_t kChunk = 65'536;
constexpr std::size_t kLineChunk = 8'192;

// Waits until the pipe has something to read or the stop was given; false
// for the stop (which wins over waiting input) or a failed wait.
bool wait_readable(int fd, const ReadStop& stop) {
    pollfd ready[2] = {{fd, POLLIN, 0}, {stop.ready(), POLLIN, 0}};
    for (;;) {
        if (::poll(ready, 2, -1) >= 0) return ready[1].revents == 0;
        if (errno != EINTR) return false;
    }
}

// One read, repeated while interrupted: the byte count, 0 at the end of
// input, on an error or once stopped.
std::size_t read_some(int fd, char* into, std::size_t size, const ReadStop* stop = nullptr) {
    if (stop && !wait_readable(fd, *stop)) return 0;
    for (;;) {
        const ssize_t n = ::read(fd, into, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return 0;
    }
}

// Checks UTF-8 over a stream that arrives in pieces, a character possibly
// split between two of them.
class Utf8Stream {
public:
    void feed(std::string_view bytes) {
        if (!valid_) return;
        std::string joined;
        if (!pending_.empty()) {
            joined = pending_ + std::string(bytes);
            bytes = joined;
        }
        const std::size_t complete = bytes.size() - unfinished_tail(bytes);
        valid_ = util::is_valid_utf8(bytes.substr(0, complete));
        pending_.assign(bytes.substr(complete));
    }
    bool valid() const { return valid_ && pending_.empty(); }

private:
    // The length of a character that begins in the last three bytes and
    // needs more bytes than are there.
    static std::size_t unfinished_tail(std::string_view bytes) {
        for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
            const auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
            if ((c & 0xC0) == 0x80) continue;
            const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            return length > back ? back : 0;
        }
        return 0;
    }

    std::string pending_;
    bool valid_ = true;
};

// The output kept by read_all: the head, then a tail that turns into a ring
// once it is full.
class KeptOutput {
public:
    void add(std::string_view bytes) {
        const std::size_t to_head = std::min(bytes.size(), kOutputHead - head_.size());
        head_.append(bytes.substr(0, to_head));
        bytes.remove_prefix(to_head);
        if (!wrapped_ && tail_.size() + bytes.size() <= kTailSize) {
            tail_.append(bytes);
            return;
        }
        add_to_ring(bytes);
    }

    std::string take() && {
        if (!wrapped_) return std::move(head_) + tail_;
        // The middle was dropped: keep only whole lines on either side of it.
        const auto head_end = head_.rfind('\n');
        head_.resize(head_end == std::string::npos ? 0 : head_end + 1);
        std::string tail = tail_.substr(ring_at_) + tail_.substr(0, ring_at_);
        const auto tail_start = tail.find('\n');
        tail.erase(0, tail_start == std::string::npos ? tail.size() : tail_start + 1);
        return std::move(head_) + tail;
    }

private:
    static constexpr std::size_t kTailSize = kOutputCap - kOutputHead;

    void add_to_ring(std::string_view bytes) {
        if (!wrapped_) {
            // Fill the tail to its size; from then on ring_at_ is its oldest byte.
            const std::size_t fill = kTailSize - tail_.size();
            tail_.append(bytes.substr(0, fill));
            bytes.remove_prefix(fill);
            wrapped_ = true;
            ring_at_ = 0;
        }
        if (bytes.size() >= kTailSize) {
            bytes = bytes.substr(bytes.size() - kTailSize);
        }
        while (!bytes.empty()) {
            const std::size_t n = std::min(bytes.size(), kTailSize - ring_at_);
            tail_.replace(ring_at_, n, bytes.substr(0, n));
            ring_at_ = (ring_at_ + n) % kTailSize;
            bytes.remove_prefix(n);
        }
    }

    std::string head_;
    std::string tail_;
    bool wrapped_ = false;
    std::size_t ring_at_ = 0;
};

}  // namespace

util::Result<ReadStop> ReadStop::make() {
    auto pipe = util::make_pipe();
    if (!pipe) return util::fail(os_failure(pipe.error()));
    ReadStop made;
    made.read_ = std::move(pipe->read);
    made.write_ = std::move(pipe->write);
    return made;
}

void ReadStop::stop() {
    const char byte = 0;
    while (::write(write_.get(), &byte, 1) < 0 && errno == EINTR) {
    }
}

std::string read_all(util::Descriptor pipe, const ReadStop* stop) {
    KeptOutput kept;
    Utf8Stream utf8;
    std::string chunk(kChunk, '\0');
    while (const std::size_t n = read_some(pipe.get(), chunk.data(), chunk.size(), stop)) {
        const std::string_view bytes(chunk.data(), n);
        utf8.feed(bytes);
        kept.add(bytes);
    }
    if (!utf8.valid()) return {};
    return std::move(kept).take();
}

std::string read_capped(util::Descriptor pipe, const ReadStop* stop) {
    std::string kept;
    std::string chunk(kChunk, '\0');
    while (const std::size_t n = read_some(pipe.get(), chunk.data(), chunk.size(), stop)) {
        if (kept.size() < kErrorCap) kept.append(chunk.data(), std::min(n, kErrorCap - kept.size()));
    }
    return util::lossy_utf8(kept);
}

namespace detail {

struct LineQueue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::string> lines;
    bool sender_gone = false;
    bool receiver_gone = false;
};

}  // namespace detail

LineSender::LineSender(std::shared_ptr<detail::LineQueue> queue) : queue_(std::move(queue)) {}

LineSender::~LineSender() {
    if (!queue_) return;
    {
        std::lock_guard lock(queue_->mutex);
        queue_->sender_gone = true;
    }
    queue_->ready.notify_all();
}

bool LineSender::send(std::string line) {
    {
        std::lock_guard lock(queue_->mutex);
        if (queue_->receiver_gone) return false;
        queue_->lines.push_back(std::move(line));
    }
    queue_->ready.notify_all();
    return true;
}

LineReceiver::LineReceiver(std::shared_ptr<detail::LineQueue> queue) : queue_(std::move(queue)) {}

LineReceiver::~LineReceiver() {
    if (!queue_) return;
    std::lock_guard lock(queue_->mutex);
    queue_->receiver_gone = true;
    queue_->lines.clear();
}

LineReceiver::Next LineReceiver::next(std::string& line, std::chrono::milliseconds wait) {
    std::unique_lock lock(queue_->mutex);
    queue_->ready.wait_for(lock, wait, [this] { return !queue_->lines.empty() || queue_->sender_gone; });
    if (!queue_->lines.empty()) {
        line = std::move(queue_->lines.front());
        queue_->lines.pop_front();
        return Next::Line;
    }
    return queue_->sender_gone ? Next::Ended : Next::Nothing;
}

std::pair<LineSender, LineReceiver> line_channel() {
    auto queue = std::make_shared<detail::LineQueue>();
    return {LineSender(queue), LineReceiver(queue)};
}

namespace {

// Sends one finished line unless it is too long; false when reading must stop.
bool deliver(std::string& line, LineSender& sender) {
    if (line.ends_with('\r')) line.pop_back();
    if (line.size() > kLongestLine) return true;
    if (!util::is_valid_utf8(line)) return false;
    return sender.send(std::move(line));
}

}  // namespace

void read_lines(util::Descriptor pipe, LineSender sender, const ReadStop* stop) {
    std::string line;
    bool skipping = false;  // inside a line already longer than kLongestLine
    char chunk[kLineChunk];
    while (const std::size_t n = read_some(pipe.get(), chunk, sizeof chunk, stop)) {
        std::string_view bytes(chunk, n);
        while (!bytes.empty()) {
            const auto end = bytes.find('\n');
            const std::string_view piece = bytes.substr(0, end);
            if (!skipping) line.append(piece);
            if (line.size() > kLongestLine + 1) {
                line.clear();
                skipping = true;
            }
            if (end == std::string_view::npos) break;
            bytes.remove_prefix(end + 1);
            if (skipping) {
                skipping = false;
                continue;
            }
            if (!deliver(line, sender)) return;
            line.clear();
        }
    }
    if (!line.empty() && !skipping) deliver(line, sender);
}

}  // namespace resume
