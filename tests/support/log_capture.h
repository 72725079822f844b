#pragma once

#include <string>
#include <string_view>

#include "base/logger.h"

namespace quelvox::testing {

// Collects everything written through the diagnostics channel (base/logger.h: LogLine and
// Diagnostic) for the lifetime of the value, instead of standard error. Read text() once the
// writers are done.
class LogCapture {
 public:
  LogCapture() : old_(SetLogSink([this](std::string_view l) { text_ += l; })) {}
  ~LogCapture() { SetLogSink(old_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::string& text() const { return text_; }

 private:
  std::string text_;
  LogSink old_;
};

}  // namespace quelvox::testing
