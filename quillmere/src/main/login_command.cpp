#include "main/commands.h"

namespace main {

// Stand-in until sign-in lands: oauth::login, then op "adopt" for each space.
Command login_command(const ParsedArgs& /*args*/) { co_return not_available_yet("quillmere login"); }

}  // namespace main
