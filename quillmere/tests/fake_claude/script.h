#pragma once
// The scripted behaviour of one run of the fake `claude`: output lines,
// pauses, signals, helper processes and files, as scenario.json gives them.

#include <string>
#include <string_view>

#include "util/json.h"

namespace fake_claude {

// Writes all of the bytes to the descriptor.
void put(int fd, std::string_view bytes);
// One compact JSON line on standard output.
void put_line(const util::Json& value);

// Ends the process with the code, after removing the running turn's file
// when there is one.
[[noreturn]] void finish(int code);
// The file finish removes.
void remove_at_finish(std::string path);

// Runs the steps of a script in order: each an object with one of
//   "out": a JSON value printed as one line       "raw": text printed as it is
//   "rawHex": bytes (hex) printed as they are      "err", "errHex": the same on standard error
//   "sleepMs": a pause                             "ignoreTerm": true
//   "grandchild": {"holdMs", "ignoreTerm", "newSession", "pidFile"}: a process that keeps the outputs open,
//     in the group, or out of its reach in a session of its own; "pidFile" gets its process id
//   "waitFifo": a named pipe read to its end            "append": {"file", "text"}: one line added
//   "hang": true (never ends)                      "exit": a code    "signal": a number
// and an optional "repeat" count for "out", "raw" and "err".
void run_steps(const util::Json& steps);

// Ends the run as the script's "signal" or "exit" says, else with the code.
[[noreturn]] void end_as(const util::Json& script, int code);

}  // namespace fake_claude
