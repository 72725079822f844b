#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace quelvox::testing {

struct RunResult {
  int exit_code = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

struct RunOptions {
  // Variables to set (a value) or remove (nullopt) in the child's copy of this environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string stdin_text;
  std::string cwd;  // empty: the current directory
  // When set, `signal` is sent to the process once its standard output holds `signal_when`, or,
  // when `signal_if` is given, once that returns true (asked every 20 ms).
  int signal = 0;
  std::string signal_when;
  std::function<bool()> signal_if;
  // How long after that text shows the signal is sent.
  int signal_delay_ms = 0;
  // When set, standard error is a pipe that is read until it holds this text and then closed, as
  // when whoever read the program's messages has gone; what it carried comes back in
  // RunResult::err.
  std::string close_stderr_when;
  // When non-zero, the process is killed if it still runs after this long, so that a hang fails
  // fast (exit code 128 + SIGKILL).
  int kill_after_ms = 0;
  // Standard error is a pseudo-terminal of `terminal_columns` columns instead of a file; what the
  // program wrote to it (escapes included) comes back in RunResult::err.
  bool terminal = false;
  int terminal_columns = 80;
};

// Runs the built quelvox binary with `args` and waits for it.
RunResult RunQuelvox(const std::vector<std::string>& args, const RunOptions& options = {});

// The JSON events of a --json run's standard output, one per line (a line that is not JSON throws,
// failing the test).
std::vector<nlohmann::json> Events(const std::string& out);
// The first event of `kind` ("done", "instrumental_fallback", ...), or nullptr.
const nlohmann::json* FindEvent(const std::vector<nlohmann::json>& events, const std::string& kind);

}  // namespace quelvox::testing
