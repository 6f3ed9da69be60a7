#pragma once
// The program's start, called by main(). Kept outside namespace main: the file
// that defines ::main cannot also see a namespace of that name.

// Runs the command line and returns the exit code (or ends the process).
int program_main(int argc, char** argv);
