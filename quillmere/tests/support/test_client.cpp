/*
 * Builds the argument lists that make the test client do its work from a detached worker.
 * run_detached puts the program behind "--detached run", and request_detached sends one JSON line
 * to a socket in the same way.
 */
#include "support/test_client.h"

namespace testing_support {

ProgramResult run_detached(ProgramRun run) {
    // The three words go first, so the client reads "--detached run PROGRAM" followed by the
    // program's own arguments. Only after that does the client replace the program.
    run.args.insert(run.args.begin(), {"--detached", "run", run.program});
    run.program = TEST_CLIENT_BIN;
    return run_program(run);
}

std::vector<std::string> request_words(const std::filesystem::path& socket, const util::Json& request) {
    return {"request", socket.string(), util::dump(request)};
}

ProgramResult request_detached(const std::filesystem::path& socket, const util::Json& request) {
    ProgramRun run;
    run.program = TEST_CLIENT_BIN;
    run.args = request_words(socket, request);
    // "--detached" has to lead, because the client's main only recognises it as the very first
    // argument.
    run.args.insert(run.args.begin(), "--detached");
    return run_program(run);
}

}  // namespace testing_support
