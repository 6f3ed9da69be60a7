#pragma once
// The updater's HTTP: one GET at a time with libcurl, the system's
// certificate store and no proxy, over https only (http for this computer's
// own loopback addresses), redirects followed under the same rule.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "update/words.h"

namespace quillmere_app::update {

// The most an update may weigh: it is kept in memory until verified.
inline constexpr std::uint64_t max_update_bytes = std::uint64_t{512} << 20;

struct Get {
    std::string url;
    std::string accept;  // the Accept header
    // The whole request, redirects included; none: no limit.
    std::optional<std::chrono::milliseconds> whole_limit;
    // The longest wait for the next byte, from the start of the request.
    std::chrono::milliseconds read_limit{std::chrono::seconds(120)};
    std::uint64_t size_cap = max_update_bytes;  // a longer body ends the request
};

struct Answer {
    long status = 0;
    std::string body;
};

// Whether the updater may ask this address: https, or http to a loopback host.
bool allowed_address(std::string_view url);

// The answer of the last address after at most 5 redirects, whatever its
// status; a failure when no answer came whole.
Outcome<Answer> get(const Get& request);

}  // namespace quillmere_app::update
