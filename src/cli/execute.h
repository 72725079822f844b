#pragma once

namespace quelvox {

// Parses the command line and runs the chosen command. Returns the process exit code: 0 on
// success, the code of an ExitCode payload found in the error's chain, else 1. Errors are
// printed as "Error: <message>" on standard error; nothing else in the program exits.
int Execute(int argc, char** argv);

}  // namespace quelvox
