/*
 * Turns a command line into a process exit code. Execute parses the arguments and passes the
 * result to Run, which prints help, version or completion text itself and hands the larger
 * commands on. Failures of parsing and of Run meet in one Status, so they are reported and turned
 * into a code in a single place.
 */
#include "cli/execute.h"

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/terminal_text.h"
#include "cli/command_line.h"
#include "cli/completion.h"
#include "cli/run_clean.h"
#include "run/pipeline.h"

namespace quelvox {
namespace {

Status Run(const Invocation& inv) {
  // Tested before the switch, so a help request wins over the argument checks of the commands
  // below.
  if (inv.help) {
    fmt::print("{}", HelpScreen(inv.command));
    return {};
  }
  switch (inv.command) {
    case Command::kRoot:
      if (inv.version) {
        fmt::print("{}\n", VersionString());
      } else {
        fmt::print("{}", HelpScreen(Command::kRoot));
      }
      return {};
    case Command::kVersion:
      if (!inv.args.empty())
        return Fail(fmt::format("unknown command \"{}\" for \"quelvox version\"", inv.args[0]));
      fmt::print("{}\n", VersionString());
      return {};
    case Command::kExitCodes:
      return {};
    case Command::kHelp:
      fmt::print("{}", HelpTopic(inv.args));
      return {};
    case Command::kCompletion: {
      if (inv.args.size() != 1) return Fail("accepts 1 arg(s): the shell (bash, zsh or fish)");
      auto script = CompletionScript(inv.args[0]);
      if (!script) return Fail(script.error());
      fmt::print("{}", *script);
      return {};
    }
    case Command::kSetup:
      return runSetupCommand();
    case Command::kClean:
      return runClean(inv);
  }
  return {};
}

}  // namespace

int Execute(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto inv = ParseCommandLine(args);
  Status result = inv ? Run(*inv) : Status(Fail(inv.error()));
  if (result) return 0;
  // Standard output is buffered: flushing it first keeps earlier output ahead of the error line.
  std::fflush(stdout);
  const Error& err = result.error();
  // The error that carries the exit code may sit deeper in the chain; its own message is then
  // shown instead of the outer one.
  const Error* exit = err.findError<ExitCode>();
  std::string_view text = exit ? exit->message() : err.message();
  if (err.has<ShownAbove>()) text = text.substr(0, text.find('\n'));
  // Not fmt::print, which throws when standard error is closed: the exit code must still come. A
  // message may quote a file name or a server's text: no control of theirs reaches the terminal.
  std::string line = fmt::format("Error: {}\n", EscapeControlsInLines(text));
  std::fwrite(line.data(), 1, line.size(), stderr);
  return exit ? exit->find<ExitCode>()->code : 1;
}

}  // namespace quelvox
