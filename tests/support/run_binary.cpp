#include "support/run_binary.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "support/temp_dir.h"

extern char** environ;

namespace quelvox::testing {
namespace {

// Appends what the pipe `fd` holds now to `text`.
void drain(int fd, std::string& text) {
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
}

// Waits for `pid` to end and returns its status. On the way it signals the process, closes its
// standard error (`err_fd`, the pipe's reading end, or -1; what it carried goes to `err_text`) and
// kills it when it runs too long, as `options` say.
int waitFor(pid_t pid, const RunOptions& options, const std::string& out_path, int err_fd,
            std::string& err_text) {
  int status = 0;
  if (options.signal == 0 && err_fd < 0 && options.kill_after_ms == 0) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  }
  if (err_fd >= 0) fcntl(err_fd, F_SETFL, O_NONBLOCK);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.kill_after_ms);
  bool sent = false;
  std::optional<std::chrono::steady_clock::time_point> send_at;
  for (;;) {
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    bool due = options.signal_if ? options.signal_if()
                                 : ReadFile(out_path).find(options.signal_when) != std::string::npos;
    if (options.signal != 0 && !send_at && due) {
      send_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.signal_delay_ms);
    }
    if (send_at && !sent && std::chrono::steady_clock::now() >= *send_at) {
      kill(pid, options.signal);
      sent = true;
    }
    if (err_fd >= 0) {
      drain(err_fd, err_text);
      if (err_text.find(options.close_stderr_when) != std::string::npos) {
        close(err_fd);
        err_fd = -1;
      }
    }
    if (options.kill_after_ms > 0 && std::chrono::steady_clock::now() > deadline) kill(pid, SIGKILL);
    usleep(20000);
  }
  if (err_fd >= 0) {
    drain(err_fd, err_text);
    close(err_fd);
  }
  return status;
}

// This process's environment changed as `options` say, as "NAME=value" strings.
std::vector<std::string> childEnv(const RunOptions& options) {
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
  return env_strings;
}

// Waits for `pid` while reading its terminal `master` into `text`; returns its status. Closes
// `master`.
int waitReadingTerminal(pid_t pid, int master, std::string& text) {
  int status = 0;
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
        text.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    if (waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      fcntl(master, F_SETFL, O_NONBLOCK);
      for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
      break;
    }
  }
  close(master);
  while (!exited && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

RunResult RunQuelvox(const std::vector<std::string>& args, const RunOptions& options) {
  TempDir io;
  std::string in_path = io.Write("stdin", options.stdin_text);
  std::string out_path = io.file("stdout"), err_path = io.file("stderr");

  std::vector<std::string> env_strings = childEnv(options);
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
  int err_pipe[2] = {-1, -1};
  if (options.terminal) {
    struct winsize ws {};
    ws.ws_row = 24;
    ws.ws_col = static_cast<unsigned short>(options.terminal_columns);
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty failed");
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);  // the child's descriptor 2 is a duplicate without the flag
    posix_spawn_file_actions_adddup2(&actions, slave, 2);
  } else if (!options.close_stderr_when.empty()) {
    if (pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  // The test process ignores SIGPIPE (the HTTP fakes do), and a child would inherit that; a shell
  // starts quelvox with the default action.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (slave >= 0) close(slave);
  if (err_pipe[1] >= 0) close(err_pipe[1]);
  if (rc != 0) throw std::runtime_error(std::string("spawn quelvox: ") + std::strerror(rc));
  int status = 0;
  std::string captured_err;
  if (master >= 0) {
    status = waitReadingTerminal(pid, master, captured_err);
  } else {
    status = waitFor(pid, options, out_path, err_pipe[0], captured_err);
  }
  RunResult r;
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = ReadFile(out_path);
  r.err = master >= 0 || err_pipe[0] >= 0 ? captured_err : ReadFile(err_path);
  return r;
}

std::vector<nlohmann::json> Events(const std::string& out) {
  std::vector<nlohmann::json> events;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) events.push_back(nlohmann::json::parse(line));
  return events;
}

// The pointer refers into `events` and is valid only while that vector lives unchanged.
const nlohmann::json* FindEvent(const std::vector<nlohmann::json>& events, const std::string& kind) {
  for (const auto& e : events) {
    if (e["event"] == kind) return &e;
  }
  return nullptr;
}

}  // namespace quelvox::testing
