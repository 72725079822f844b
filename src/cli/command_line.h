#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quelvox {

enum class FlagType { kBool, kString, kInt, kFloat };

// One command-line flag as the help screens show it.
struct FlagSpec {
  std::string_view name;       // long name without dashes
  std::string_view shorthand;  // one letter or empty
  FlagType type;
  std::string_view default_value;  // as the help shows it ("" for none)
  std::string_view usage;
  bool hidden = false;
};

// The flags of `clean`, in their order, and the persistent flags of every command.
const std::vector<FlagSpec>& CleanFlagSpecs();
const std::vector<FlagSpec>& PersistentFlagSpecs();

enum class Command { kRoot, kClean, kExitCodes, kVersion, kSetup, kHelp, kCompletion };

// What the command line asks for.
struct Invocation {
  Command command = Command::kRoot;
  std::vector<std::string> args;  // positional arguments of the command
  // The flags the user typed (long name -> value; "true"/"false" for booleans). Values have been
  // checked against the flag's type.
  std::map<std::string, std::string> flags;
  bool verbose = false;
  bool json = false;
  bool help = false;     // -h/--help given: show the command's help instead of running it
  bool version = false;  // --version on the root
};

// Parses argv (without the program name). Fails with the parser's message for an unknown
// command or flag, a missing or malformed flag value, or arguments given to a command that
// takes none.
Result<Invocation> ParseCommandLine(const std::vector<std::string>& argv);

// Typed views of a flag the user set. The value was validated by ParseCommandLine.
bool FlagSet(const Invocation& inv, std::string_view name);
std::string FlagString(const Invocation& inv, std::string_view name);
bool FlagBool(const Invocation& inv, std::string_view name);
int FlagInt(const Invocation& inv, std::string_view name);
double FlagFloat(const Invocation& inv, std::string_view name);

// The help screen of a command (long text, usage, sub-commands, flags).
std::string HelpScreen(Command command);
// The help of a help topic named by `help <topic...>`; an unknown topic gives the root help with
// an "Unknown help topic" line in front.
std::string HelpTopic(const std::vector<std::string>& topic);

// The root's version line: "<version> (commit: <commit>, built: <time>)".
std::string VersionString();

}  // namespace quelvox
