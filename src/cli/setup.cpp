/*
 * Runs the interactive dialogue that picks a provider, collects its settings and saves them.
 * runSetup holds the flow: menu, choice, then for a provider with a key askKeyAndUpload, a summary
 * and a confirmation, with nothing written before that confirmation. Dialogue helpers use the
 * streams of SetupTerminal, so the terminal is touched directly just in the no-argument runSetup
 * and readHiddenLine. EchoOff and the signal handler share file-level state, because a handler
 * receives nothing but the signal number.
 */
#include "cli/setup.h"

#include <fmt/format.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <vector>

#include "base/gofmt.h"
#include "base/strings.h"
#include "config/config.h"
#include "transcribe/provider.h"

namespace quelvox {

namespace {

// The providers in the order of the setup menu.
std::vector<const Provider*> menuOrder() {
  std::vector<const Provider*> rows;
  for (const Provider& p : Providers()) rows.push_back(&p);
  std::sort(rows.begin(), rows.end(), [](auto* a, auto* b) { return a->setup_choice < b->setup_choice; });
  return rows;
}

std::string menu() {
  std::string out = "\nQuelvox CLI Setup\n==================\n\nSelect a transcription provider:\n";
  for (const Provider* p : menuOrder()) out += fmt::format("  {}) {}\n", p->setup_choice, p->setup_title);
  return out + "\nChoice [1]: ";
}

// "1, 2, 3, or 4".
std::string choiceList() {
  // Built from the same rows as the menu, so the error text follows the provider table. One row
  // gives "1", two give "1, or 2".
  std::string out;
  auto rows = menuOrder();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += i + 1 == rows.size() ? ", or " : ", ";
    out += std::to_string(rows[i]->setup_choice);
  }
  return out;
}

std::string lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, and bytes above 127 may be
  // negative as char, hence the cast to unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One plain answer, trimmed. End of input ends the answer with what was typed so far.
Result<std::string> readAnswer(std::istream& in) {
  std::string line;
  // Only bad() is tested afterwards: end of input sets the fail bit, which is ignored, so it
  // yields an empty answer just like pressing Enter.
  std::getline(in, line);
  if (in.bad()) return Fail(Wrap(Error("read error on standard input"), "failed to read input"));
  return std::string(TrimSpace(line));
}

// The provider the answer picks; an empty answer picks choice 1.
const Provider* choose(const std::string& answer) {
  // The answer is compared as text, so "01" or "1." matches nothing and gives nullptr, which
  // runSetup turns into an error.
  for (const Provider& p : Providers()) {
    if (answer == std::to_string(p.setup_choice) || (answer.empty() && p.setup_choice == 1)) return &p;
  }
  return nullptr;
}

void prompt(std::ostream& err, std::string_view text) {
  // Prompts end without a line feed, so a buffered stream could hold them back until after the
  // read; the flush makes them visible first.
  err << text;
  err.flush();
}

// A provider without a key uploads nothing, so only its name is shown.
void printSummary(std::ostream& err, const CLIConfig& cfg, const Provider& choice, const std::string& key) {
  err << "\nProvider: " << cfg.provider << "\n";
  if (!choice.needs_key()) return;
  err << "Key:      " << maskKey(key) << " (saved to config)\n";
  if (cfg.provider == "quelvox") err << "Server:   " << cfg.quelvox_api_base_url << "\n";
  err << "Upload:   " << (cfg.use_flac_intermediate ? "FLAC" : "Opus (default)") << "\n";
}

void printSaved(std::ostream& err, const Provider& choice) {
  err << "\n✓ Saved to " << ConfigPath().value_or("") << "\n";
  err << "\n"
      << "You can now run:\n"
      << "  quelvox clean audio.mp3\n"
      << "\n";
  if (!choice.needs_key()) {
    err << "To change the provider later:\n  quelvox setup\n\n";
    return;
  }
  err << "To override later:\n"
      << "  export " << choice.key_variable << "=new-key\n"
      << "  quelvox setup\n"
      << "\n";
}

// Terminal state to restore if a signal ends the process while echo is off.
struct termios g_saved_termios;
// Stays -1 until EchoOff::Begin stores the descriptor, which it does before it installs the
// handler.
int g_hidden_fd = -1;
const int kFatalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Runs parallel to kFatalSignals: entry i is the earlier action of signal i, put back by the
// handler or by the destructor.
struct sigaction g_old_actions[std::size(kFatalSignals)];

// Restores the terminal first, then the earlier action of this one signal, and raises it again.
// The signal is blocked while its handler runs, so the second one is delivered on return and has
// its usual effect, such as ending the process.
void restoreTerminalAndReraise(int sig) {
  ::tcsetattr(g_hidden_fd, TCSANOW, &g_saved_termios);
  for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
    if (kFatalSignals[i] == sig) ::sigaction(sig, &g_old_actions[i], nullptr);
  }
  ::raise(sig);
}

// Switches echo off on `fd` for its lifetime.
class EchoOff {
 public:
  // Construction changes nothing; the terminal is altered in Begin, which can report a failure.
  explicit EchoOff(int fd) : fd_(fd) {}
  ~EchoOff() {
    // If Begin failed before it saved the settings, there is nothing to restore.
    if (!active_) return;
    ::tcsetattr(fd_, TCSANOW, &g_saved_termios);
    // The handlers go back after the terminal settings, so a signal arriving between the two steps
    // still finds a handler that restores echo.
    for (size_t i = 0; i < std::size(kFatalSignals); ++i)
      ::sigaction(kFatalSignals[i], &g_old_actions[i], nullptr);
  }
  // A copy would restore the terminal and the signal actions a second time.
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  Status Begin() {
    struct termios quiet;
    if (::tcgetattr(fd_, &quiet) != 0) return Fail(std::strerror(errno));
    // The handler reads both globals, so they must be filled before sigaction installs it.
    g_saved_termios = quiet;
    g_hidden_fd = fd_;
    struct sigaction sa {};
    sa.sa_handler = restoreTerminalAndReraise;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kFatalSignals); ++i)
      ::sigaction(kFatalSignals[i], &sa, &g_old_actions[i]);
    // Set before the settings are changed, so that the destructor also puts the signal actions
    // back when tcsetattr fails.
    active_ = true;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Line mode leaves editing such as backspace to the terminal driver, ISIG keeps Ctrl-C working
    // as a signal, and ICRNL turns the carriage return of Enter into the line feed that
    // readHiddenLine waits for.
    quiet.c_lflag |= ICANON | ISIG;
    quiet.c_iflag |= ICRNL;
    if (::tcsetattr(fd_, TCSANOW, &quiet) != 0) return Fail(std::strerror(errno));
    return {};
  }

 private:
  int fd_;
  bool active_ = false;
};

// The key of `choice` (trimmed, never empty), the backend's server for "quelvox", and the upload
// format, asked in that order; the server and format go into `cfg`.
Result<std::string> askKeyAndUpload(SetupTerminal& term, const Provider& choice, CLIConfig& cfg) {
  std::ostream& err = term.err;
  prompt(err, fmt::format("\n{} (input hidden): ", choice.setup_label));
  auto secret = term.read_secret();
  // The user's Enter was not echoed, so the line break is written here, also when the read failed.
  err << "\n";
  if (!secret) return Fail(Wrap(secret.error(), "failed to read API key"));
  std::string key(TrimSpace(*secret));
  if (key.empty()) return Fail("API key cannot be empty");
  // The provider row holds a pointer to the CLIConfig member for its key, so no branch per
  // provider is needed.
  cfg.*(choice.key) = key;

  if (cfg.provider == "quelvox") {
    prompt(err, fmt::format("\nQuelvox server URL [{}]: ", kDefaultQuelvoxAPIBaseURL));
    auto server = readAnswer(term.in);
    if (!server) return Fail(server.error());
    cfg.quelvox_api_base_url = server->empty() ? std::string(kDefaultQuelvoxAPIBaseURL) : *server;
  }

  prompt(err, "\nUse FLAC for uploads instead of Opus? (Opus is smaller, same quality) [y/N]: ");
  auto flac = readAnswer(term.in);
  if (!flac) return Fail(flac.error());
  // Anything but y or yes means no, whereas the save question in runSetup treats an empty answer
  // as yes.
  cfg.use_flac_intermediate = lower(*flac) == "y" || lower(*flac) == "yes";
  return key;
}

}  // namespace

std::string maskKey(std::string_view key) {
  if (key.size() < 5) return "****";
  // The two shown parts together are shorter than the key: 5 bytes show 2+2 and 9 bytes show 4+4,
  // so at least one byte stays hidden.
  size_t keep = key.size() >= 9 ? 4 : 2;
  return std::string(key.substr(0, keep)) + "..." + std::string(key.substr(key.size() - keep));
}

Result<std::string> readHiddenLine(int fd) {
  // Declared first, so its destructor restores the terminal on every return below.
  EchoOff echo_off(fd);
  if (auto st = echo_off.Begin(); !st) return Fail(st.error());
  std::string line;
  for (;;) {
    char c;
    // Reading single bytes from the descriptor takes nothing past the line feed, which leaves the
    // later answers for the input stream.
    ssize_t n = ::read(fd, &c, 1);
    if (n == 1) {
      if (c == '\n') return line;
      line += c;
    } else if (n == 0) {
      if (line.empty()) return Fail("end of input");
      return line;
    } else {
      return Fail(std::strerror(errno));
    }
  }
}

Status runSetup(SetupTerminal& term) {
  if (!term.is_terminal()) {
    return Fail(
        "setup requires an interactive terminal; set API keys via environment variables or "
        "~/.quelvox/config.yaml instead");
  }
  std::ostream& err = term.err;
  prompt(err, menu());
  auto answer = readAnswer(term.in);
  if (!answer) return Fail(answer.error());
  const Provider* choice = choose(*answer);
  if (!choice) return Fail(fmt::format("invalid choice {}; enter {}", Quote(*answer), choiceList()));

  // Starts from the defaults and receives only the answers. For a provider without a key, the key,
  // server and upload format stay untouched.
  CLIConfig cfg;
  cfg.provider = choice->name;
  std::string key;
  if (choice->needs_key()) {
    auto asked = askKeyAndUpload(term, *choice, cfg);
    if (!asked) return Fail(asked.error());
    key = *asked;
  }

  printSummary(err, cfg, *choice, key);
  prompt(err, "\nSave to ~/.quelvox/config.yaml? [Y/n]: ");
  auto save = readAnswer(term.in);
  if (!save) return Fail(save.error());
  if (std::string s = lower(*save); !s.empty() && s != "y" && s != "yes") {
    err << "Aborted.\n";
    return {};
  }
  if (auto st = Save(cfg); !st) return Fail(Wrap(st.error(), "failed to save config"));
  printSaved(err, *choice);
  return {};
}

Status runSetup() {
  // Prompts go to standard error, which keeps standard output free. The terminal check and the
  // hidden read use the same descriptor.
  SetupTerminal term{std::cin, std::cerr, [] { return ::isatty(STDIN_FILENO) == 1; },
                     [] { return readHiddenLine(STDIN_FILENO); }};
  return runSetup(term);
}

}  // namespace quelvox
