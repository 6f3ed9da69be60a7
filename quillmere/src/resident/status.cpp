#include "resident/status.h"

#include "resident/stand_in.h"

namespace resident {

// Stand-in until the status report is built.
util::Json status(ResidentState&) {
    return not_available_yet("status");
}

}  // namespace resident
