/*
 * Sends each diagnostic text to the sink, or to standard error when none is set. LogLine adds a
 * time prefix and Diagnostic does not; both end in emit, which writes under the mutex that
 * SetLogSink also takes, so the sink cannot change in the middle of a text.
 */
#include "base/logger.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>

namespace quelvox {
namespace {

std::mutex& logMutex() {
  static std::mutex m;
  return m;
}

LogSink& logSink() {
  static LogSink sink;
  return sink;
}

void writeStderr(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report a failing standard error
    // write may take only part of the line; the loop goes on with the rest.
    line.remove_prefix(static_cast<size_t>(n));
  }
}

void emit(std::string text) {
  if (text.empty() || text.back() != '\n') text += '\n';
  std::lock_guard<std::mutex> lock(logMutex());
  // The sink runs with the lock held, and std::mutex is not recursive, so a sink must not log.
  if (logSink()) {
    logSink()(text);
  } else {
    writeStderr(text);
  }
}

std::atomic<bool>& verbose() {
  static std::atomic<bool> on{false};
  return on;
}

}  // namespace

std::string LogTimePrefix(long long t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

void LogLine(std::string_view message) {
  emit(LogTimePrefix(static_cast<long long>(std::time(nullptr))) + std::string(message));
}

void SetVerbose(bool on) { verbose().store(on); }

void VerboseLine(std::string_view message) {
  if (verbose().load()) LogLine(message);
}

void Diagnostic(std::string_view text) { emit(std::string(text)); }

LogSink SetLogSink(LogSink sink) {
  std::lock_guard<std::mutex> lock(logMutex());
  LogSink old = std::move(logSink());
  logSink() = std::move(sink);
  return old;
}

}  // namespace quelvox
