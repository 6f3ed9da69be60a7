/*
 * Each command here ignores its arguments and co_returns what not_available_yet gives for its own
 * name, so the table's word still runs to an exit code without doing the command's work.
 */
#include "main/commands.h"

namespace main {

// Stand-ins while the command line's own commands are built.
Command logout_command(const ParsedArgs&) { co_return not_available_yet("quillmere logout"); }
Command status_command(const ParsedArgs&) { co_return not_available_yet("quillmere status"); }
Command log_command(const ParsedArgs&) { co_return not_available_yet("quillmere log"); }
Command stop_command(const ParsedArgs&) { co_return not_available_yet("quillmere stop"); }
// The bool is ignored, so pause and resume answer alike, both under the name "quillmere pause".
Command pause_command(bool) { co_return not_available_yet("quillmere pause"); }
Command courier_command(const ParsedArgs&) { co_return not_available_yet("quillmere courier"); }
Command test_command(const ParsedArgs&) { co_return not_available_yet("quillmere test"); }
Command cancel_command(const ParsedArgs&) { co_return not_available_yet("quillmere cancel"); }
Command types_command(const ParsedArgs&) { co_return not_available_yet("quillmere types"); }
Command wait_command(const ParsedArgs&) { co_return not_available_yet("quillmere wait"); }
Command subscribe_command(const ParsedArgs&) { co_return not_available_yet("quillmere subscribe"); }

}  // namespace main
