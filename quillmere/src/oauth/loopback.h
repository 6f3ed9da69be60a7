#pragma once
// The loopback listener on 127.0.0.1 that the browser comes back to at
// sign-in ("/callback") and, for the application, to try again ("/again").
// Connections are served side by side, each with its own limit on the time
// its request head may take: accept, read the head, answer with a small page
// or a redirect, close.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "util/addresses.h"
#include "util/result.h"

namespace oauth {

inline constexpr std::size_t kRequestHeadLimit = 16384;
inline constexpr const char* kRefusalText = "This isn't the answer Quillmere is waiting for.";

// A browser's accepted connection, open until it is answered (or dropped).
class BrowserConnection {
public:
    struct Impl;
    BrowserConnection();  // no connection
    explicit BrowserConnection(std::unique_ptr<Impl> impl);
    BrowserConnection(BrowserConnection&&) noexcept;
    BrowserConnection& operator=(BrowserConnection&&) noexcept;
    ~BrowserConnection();
    Impl& impl() { return *impl_; }
    bool open() const { return impl_ != nullptr; }

private:
    std::unique_ptr<Impl> impl_;
};

struct AcceptedRequest {
    BrowserConnection connection;
    std::string path;     // still percent-encoded; empty when the target does not parse
    util::QueryMap query;
};

class LoopbackListener {
public:
    struct Impl;
    LoopbackListener();  // no listener
    explicit LoopbackListener(std::unique_ptr<Impl> impl);
    LoopbackListener(LoopbackListener&&) noexcept;
    LoopbackListener& operator=(LoopbackListener&&) noexcept;
    ~LoopbackListener();
    Impl& impl() { return *impl_; }

    std::uint16_t port() const;
    std::string redirect_uri() const;  // http://127.0.0.1:{port}/callback
    std::string retry_url() const;     // http://127.0.0.1:{port}/again

private:
    std::unique_ptr<Impl> impl_;
};

// Binds 127.0.0.1 on a port the system chooses. Fails with "could not
// listen on 127.0.0.1: {reason}".
util::Result<LoopbackListener> open_listener(const boost::asio::any_io_executor& executor);

// How long an accepted connection may take to send its request head before
// it is refused: QUILLMERE_LOOPBACK_HEAD_MS, 10 s by default.
std::chrono::milliseconds request_head_limit();

// The target of a request head: its path and query pairs, read leniently as
// browsers send them. The path is empty when the target does not start with "/".
void read_target(std::string_view head, std::string& path, util::QueryMap& query);

// The first request for "/callback" whose "state" is the expected one; every
// other request, and every connection that sends no complete head within
// request_head_limit, is refused with 400 and the wait goes on. Ends only
// with an accept failure; callers bound it with a deadline.
boost::asio::awaitable<util::Result<AcceptedRequest>> check_redirect(LoopbackListener& listener,
                                                                     std::string state);
// The same for the first request for "/again", whatever its query.
boost::asio::awaitable<util::Result<AcceptedRequest>> read_redirect(LoopbackListener& listener);

// The exact bytes of the two answers.
std::string html_response(std::string_view status, std::string_view message);
std::string redirect_response(std::string_view location);

// Write the answer, shut down the sending side and close; write errors are
// ignored. The connection is passed by reference and is closed afterwards.
boost::asio::awaitable<void> answer_html(BrowserConnection& connection, std::string status, std::string message);
boost::asio::awaitable<void> answer_redirect(BrowserConnection& connection, std::string location);

}  // namespace oauth
