/*
 * Passes the command line to Execute and returns its result as exit status.
 */
#include "cli/execute.h"

int main(int argc, char** argv) { return quelvox::Execute(argc, argv); }
