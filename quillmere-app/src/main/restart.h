#pragma once
// The application's restart: this process becomes a fresh start of the
// program at a path, with the arguments it was started with.

#include <filesystem>
#include <string>
#include <vector>

namespace quillmere_app {

// The arguments this process was started with, its program name first;
// empty when the system cannot tell.
std::vector<std::string> start_arguments();

// Flushes the standard streams and replaces this process with the program at
// `executable`, given the start arguments: the process stays the same one
// and runs the program's whole start-up. Returns only when that fails, after
// writing "quillmere-app: could not restart: {error}".
void restart(const std::filesystem::path& executable);

}  // namespace quillmere_app
