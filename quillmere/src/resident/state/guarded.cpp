#include "resident/state/guarded.h"

#include <cstdio>
#include <cstdlib>

namespace resident::detail {

namespace {
// Bit n set: this thread holds a lock of rank n. Exact because no lock is
// ever held across a co_await, so a lock never moves to another thread.
thread_local unsigned held_ranks = 0;
}  // namespace

void enter_rank(LockRank rank) {
    const unsigned bit = 1u << static_cast<unsigned>(rank);
    if (held_ranks >= bit) {
        std::fprintf(stderr, "quillmere: lock order broken: rank %u taken while holding 0x%x\n",
                     static_cast<unsigned>(rank), held_ranks);
        std::abort();
    }
    held_ranks |= bit;
}

void leave_rank(LockRank rank) { held_ranks &= ~(1u << static_cast<unsigned>(rank)); }

}  // namespace resident::detail
