#include "main/commands.h"

namespace main {

// Stand-in until the local client's ensure-resident check lands: it replaces
// this body with local::ensure_resident(exact).
Command ensure_resident_command(bool /*exact*/) { co_return not_available_yet("quillmere ensure-resident"); }

}  // namespace main
