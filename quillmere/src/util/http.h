#pragma once
// The one HTTP/1.1 client of the process, for http and https addresses.
// It follows no redirects (a 3xx answer is handed back as it is) and has no
// time limit of its own: each request carries its own limit over the whole
// exchange. Connections are kept alive and reused between requests made on
// the same I/O context.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/result.h"

namespace util {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;  // added to Host, User-Agent and Content-Length
    std::optional<std::string> body;
    // One limit over connecting, TLS, sending and reading; none: no limit.
    std::optional<std::chrono::milliseconds> time_limit;
};

struct HttpResponse {
    unsigned status = 0;
    HttpHeaders headers;
    std::string body;
    // False when the head came but the body could not be read to its end
    // (the connection failed or the time limit passed); `body` then holds
    // what arrived.
    bool complete = true;

    // The first header of that name (any case), or null.
    const std::string* header(std::string_view name) const;
};

class HttpClient {
public:
    // Sends the request and reads the answer. A failure (bad address, no
    // connection, TLS refused, time limit passed before the answer's head)
    // is a short English sentence. Usable from any thread of a
    // multi-threaded io_context.
    boost::asio::awaitable<Result<HttpResponse>> send(HttpRequest request) const;
    // The same for callers outside the I/O context: runs a private one for
    // this request only.
    Result<HttpResponse> send_blocking(HttpRequest request) const;

    const std::string& user_agent() const;

    struct Impl;

private:
    explicit HttpClient(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    friend HttpClient http_client();
    std::shared_ptr<const Impl> impl_;
};

// RFC 9110 token characters only, at least one: a method or header name.
bool is_http_token(std::string_view text);

// A handle to the process's client, built on first use; handles are cheap to
// copy and may be used from any task at once. When TLS cannot be set up,
// each https request fails with a sentence saying so.
HttpClient http_client();

}  // namespace util
