#include "support/run_binary.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <stdexcept>

#include "support/temp_dir.h"

extern char** environ;

namespace quelvox::testing {

RunResult RunQuelvox(const std::vector<std::string>& args, const RunOptions& options) {
  TempDir io;
  std::string in_path = io.Write("stdin", options.stdin_text);
  std::string out_path = io.file("stdout"), err_path = io.file("stderr");

  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : options.env) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings = {QUELVOX_BINARY};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int master = -1, slave = -1;
  if (options.terminal) {
    struct winsize ws {};
    ws.ws_row = 24;
    ws.ws_col = static_cast<unsigned short>(options.terminal_columns);
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty failed");
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);  // the child's descriptor 2 is a duplicate without the flag
    posix_spawn_file_actions_adddup2(&actions, slave, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (slave >= 0) close(slave);
  if (rc != 0) throw std::runtime_error(std::string("spawn quelvox: ") + std::strerror(rc));
  int status = 0;
  std::string terminal_text;
  if (master >= 0) {
    // Read the terminal while the program runs (it blocks once the terminal's buffer is full);
    // reading ends with EIO when every writer has gone.
    bool exited = false;
    char buf[4096];
    for (;;) {
      struct pollfd pfd {
        master, POLLIN, 0
      };
      if (poll(&pfd, 1, 50) > 0) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) {
          terminal_text.append(buf, static_cast<size_t>(n));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
      }
      if (waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        fcntl(master, F_SETFL, O_NONBLOCK);
        for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;)
          terminal_text.append(buf, static_cast<size_t>(n));
        break;
      }
    }
    close(master);
    while (!exited && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  } else if (options.signal != 0) {
    // Poll until the output shows the awaited text (or the awaited state), then signal once and
    // wait.
    bool sent = false;
    for (;;) {
      pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid) break;
      if (!sent && (options.signal_if ? options.signal_if()
                                      : ReadFile(out_path).find(options.signal_when) != std::string::npos)) {
        kill(pid, options.signal);
        sent = true;
      }
      usleep(20000);
    }
  } else {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  RunResult r;
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = ReadFile(out_path);
  r.err = master >= 0 ? terminal_text : ReadFile(err_path);
  return r;
}

std::vector<nlohmann::json> Events(const std::string& out) {
  std::vector<nlohmann::json> events;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) events.push_back(nlohmann::json::parse(line));
  return events;
}

const nlohmann::json* FindEvent(const std::vector<nlohmann::json>& events, const std::string& kind) {
  for (const auto& e : events) {
    if (e["event"] == kind) return &e;
  }
  return nullptr;
}

}  // namespace quelvox::testing
