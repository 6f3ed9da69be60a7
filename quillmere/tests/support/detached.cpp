/*
 * Both helpers run DETACHED_BIN. run_detached rewrites a run into "run <program> <args…>", and
 * request_detached passes "request", the socket path and the dumped request.
 */
#include "support/detached.h"

namespace testing_support {

ProgramResult run_detached(ProgramRun run) {
    run.args.insert(run.args.begin(), {"run", run.program});
    run.program = DETACHED_BIN;
    return run_program(run);
}

ProgramResult request_detached(const std::filesystem::path& socket, const util::Json& request) {
    ProgramRun run;
    run.program = DETACHED_BIN;
    run.args = {"request", socket.string(), util::dump(request)};
    return run_program(run);
}

}  // namespace testing_support
