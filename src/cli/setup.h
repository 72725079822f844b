#pragma once

#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quelvox {

// The terminal the setup dialogue talks to. Prompts and messages go to `err`; plain answers are
// read line by line from `in`; the API key is read through `read_secret` (one line, not echoed).
struct SetupTerminal {
  std::istream& in;
  std::ostream& err;
  std::function<bool()> is_terminal;                 // is standard input interactive?
  std::function<Result<std::string>()> read_secret;  // the line typed, without its line feed
};

// The action of `setup`: asks for the provider, its API key (hidden), the backend server (for
// the quelvox provider) and the upload format (neither key nor format for a provider that needs
// no key, such as "local"), shows a summary with the key masked and, when
// confirmed, merges the answers into ~/.quelvox/config.yaml with Save. Fails before writing
// anything when standard input is not a terminal; fails on an invalid choice, an empty key, a
// read error or a failed save. Declining the save prints "Aborted." and succeeds. The key is
// never shown except masked.
Status runSetup(SetupTerminal& term);

// runSetup on standard input and standard error, with isatty and a no-echo read of the terminal.
Status runSetup();

// The key as the summary shows it: "****" below 5 bytes, first and last 2 bytes around "..." up
// to 8 bytes, else first and last 4 bytes around "...".
std::string maskKey(std::string_view key);

// Reads one line from the terminal `fd` with echo switched off, restoring the terminal's
// settings afterwards (also when the process is interrupted meanwhile). End of input after some
// text ends the line; end of input before any text, or a terminal error, is an error.
Result<std::string> readHiddenLine(int fd);

}  // namespace quelvox
