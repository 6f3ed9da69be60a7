#pragma once
// `quillmere ensure-resident [--exact]`: makes sure a resident runs for the
// data folder and prints one JSON line about the one kept.

#include <boost/asio/awaitable.hpp>

namespace local {

// With exact, only a resident of exactly this program is kept; any other is
// replaced when it may be. Prints the kept resident's hello reply with
// "replaced" and "was" and gives 0, or prints why not on standard error and
// gives 1.
boost::asio::awaitable<int> ensure_resident(bool exact);

}  // namespace local
