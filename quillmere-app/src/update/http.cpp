/*
 * Performs the updater's GETs with libcurl. `get` checks each address against `allowed_address`,
 * works out the time left in the whole-request limit, and follows redirects itself, one `exchange`
 * per hop, up to `max_redirects`. `exchange` builds a fresh easy handle per hop. Its three
 * callbacks share a `Transfer`: `on_body` appends under the size cap, `on_body` and `on_header`
 * stamp `last_byte`, and `on_progress` aborts once nothing has arrived for the read limit. The
 * flags those callbacks set decide the reported failure kind ahead of curl's own result code.
 */
#include "update/http.h"

#include <sys/socket.h>

#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "util/addresses.h"

namespace quillmere_app::update {

namespace {

using Clock = std::chrono::steady_clock;
using Kind = Failure::Kind;

constexpr int max_redirects = 5;

bool is_loopback(const util::ParsedUrl& url) {
    // Named hosts count only as the exact text "localhost"; IP hosts count when they are any 127.x
    // address or the bracketed IPv6 loopback.
    if (!url.host_is_ip) return url.host == "localhost";
    return url.host.starts_with("127.") || url.host == "[::1]";
}

// "512 MiB", or the number of bytes when it is no whole number of MiB.
std::string size_text(std::uint64_t bytes) {
    constexpr std::uint64_t mib = std::uint64_t{1} << 20;
    // For example, 512 << 20 gives "512 MiB" and 1'000'000 gives "1000000 bytes".
    if (bytes % mib == 0) return std::to_string(bytes / mib) + " MiB";
    return std::to_string(bytes) + " bytes";
}

// What one exchange collects while it runs.
struct Transfer {
    // A reference: the `Get` must outlive the transfer, which holds because `exchange` keeps both
    // for the whole perform.
    const Get& request;
    // Stamped at construction, so the read limit also counts the wait for the first byte.
    Clock::time_point last_byte = Clock::now();
    std::string body;
    bool too_large = false;
    bool stalled = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    transfer.last_byte = Clock::now();
    // With a cap of 100, a body of 90 and a chunk of 20, 110 exceeds the cap and the chunk is
    // refused; returning less than `n` makes curl abort the transfer.
    if (transfer.body.size() + n > transfer.request.size_cap) {
        transfer.too_large = true;
        return 0;  // ends the transfer before the rest is read
    }
    transfer.body.append(data, n);
    return n;
}

std::size_t on_header(char*, std::size_t size, std::size_t count, void* user) {
    // Headers count as activity, so they also reset the stall timer.
    static_cast<Transfer*>(user)->last_byte = Clock::now();
    return size * count;
}

// Called about once a second and whenever bytes move: ends a transfer that
// has received nothing for the read limit.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<Transfer*>(user);
    // A nonzero return aborts the transfer; `stalled` lets `exchange` report it as `timed_out`
    // rather than `unreachable`.
    if (Clock::now() - transfer.last_byte < transfer.request.read_limit) return 0;
    transfer.stalled = true;
    return 1;
}

curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
    // `SOCK_CLOEXEC` keeps the socket from being inherited by a program started through exec.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

void init_curl_once() {
    static std::once_flag once;
    // `call_once` makes the global initialization run once even when a check and an installation
    // call `get` concurrently.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One exchange with one address.
struct Hop {
    long status = 0;
    std::optional<std::string> location;  // where a redirect leads
    std::string body;
};

Outcome<Hop> exchange(const Get& request, const std::string& url,
                      std::optional<std::chrono::milliseconds> time_left) {
    // A fresh handle for each hop, so no option or state carries over between redirects.
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return failed(Kind::other, "The updater could not start an HTTP request.");
    const std::string accept = "Accept: " + request.accept;
    std::unique_ptr<curl_slist, HeaderListDeleter> headers(curl_slist_append(nullptr, accept.c_str()));
    Transfer transfer{request};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Curl does not follow redirects here, so each Location goes back through `allowed_address` in
    // `get`.
    curl_easy_setopt(c, CURLOPT_PROXY, "");  // proxies of the environment are not used
    // No signals are used for timeouts, as curl needs on a multithreaded program.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    // Curl calls the progress callback only while this option is 0.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
    // Clamped to at least 1 ms, because 0 would mean no timeout to curl.
    if (time_left) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, time_left->count())));

    const CURLcode code = curl_easy_perform(c);
    // The order of checks matters: an oversized body ends with a curl write error and a stall with
    // a callback abort, so both flags are checked before `code`.
    if (transfer.too_large) {
        return failed(Kind::other, "The update is larger than " + size_text(request.size_cap) +
                                       ", more than Quillmere accepts. Nothing was installed.");
    }
    if (transfer.stalled || code == CURLE_OPERATION_TIMEDOUT) {
        return failed(Kind::timed_out, "Nothing came from " + url + " in time.");
    }
    if (code != CURLE_OK) return failed(Kind::unreachable, curl_easy_strerror(code));

    Hop hop;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &hop.status);
    const char* location = nullptr;
    // Location is read only for 3xx statuses; a 3xx without one is returned as an ordinary answer.
    if (hop.status / 100 == 3 && curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
        hop.location = location;
    }
    hop.body = std::move(transfer.body);
    return hop;
}

}  // namespace

bool allowed_address(std::string_view url) {
    const auto parsed = util::parse_url(url);
    if (!parsed) return false;
    // A URL that does not parse is refused; any scheme but https or loopback http is refused.
    return parsed->scheme == "https" || (parsed->scheme == "http" && is_loopback(*parsed));
}

Outcome<Answer> get(const Get& request) {
    init_curl_once();
    const auto start = Clock::now();
    std::string url = request.url;
    // `redirects` counts hops already followed: with a limit of 5, up to 6 exchanges run, and a
    // sixth Location fails.
    for (int redirects = 0;; ++redirects) {
        if (!allowed_address(url)) {
            return failed(Kind::other, "Quillmere fetches updates only over https, so it didn't ask " + url + ".");
        }
        std::optional<std::chrono::milliseconds> time_left;
        if (request.whole_limit) {
            // All hops share one budget: with a 120 s limit and a first hop that took 100 s, the
            // next hop gets 20 s.
            time_left = *request.whole_limit - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
            if (time_left->count() <= 0) return failed(Kind::timed_out, "Nothing came from " + url + " in time.");
        }
        auto hop = exchange(request, url, time_left);
        if (!hop) return std::unexpected(std::move(hop.error()));
        if (!hop->location) return Answer{hop->status, std::move(hop->body)};
        // The message names the starting address, not the last hop.
        if (redirects == max_redirects) return failed(Kind::unreachable, "Too many redirects from " + request.url + ".");
        url = std::move(*hop->location);
    }
}

}  // namespace quillmere_app::update
