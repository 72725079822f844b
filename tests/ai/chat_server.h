#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/retry.h"
#include "support/fake_server.h"

namespace quelvox::testing {

// A chat-completions answer whose first choice says `content` with `finish_reason` (null when
// nullopt).
inline FakeServer::Handler ChatAnswer(std::string content,
                                      std::optional<std::string> finish_reason = "stop") {
  nlohmann::json choice = {{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}};
  choice["finish_reason"] = finish_reason ? nlohmann::json(*finish_reason) : nlohmann::json(nullptr);
  nlohmann::json body = {{"id", "chatcmpl-1"}, {"choices", nlohmann::json::array({choice})}};
  return Reply(200, body.dump());
}

// Installs retry hooks for the lifetime of the value: waits return at once (or with the context's
// error) and are recorded, diagnostic lines are kept, and there is no jitter.
class RecordingRetryHooks {
 public:
  RecordingRetryHooks() {
    saved_ = SetRetryHooks(RetryHooks{
        [this](const Context& ctx, std::chrono::nanoseconds d) -> Status {
          sleeps.push_back(d);
          if (auto err = ctx.Err()) return Fail(*err);
          return {};
        },
        [this](std::string_view line) { logs.emplace_back(line); },
        [](int64_t) -> int64_t { return 0; },
    });
  }
  ~RecordingRetryHooks() { SetRetryHooks(saved_); }
  RecordingRetryHooks(const RecordingRetryHooks&) = delete;
  RecordingRetryHooks& operator=(const RecordingRetryHooks&) = delete;

  std::vector<std::chrono::nanoseconds> sleeps;
  std::vector<std::string> logs;

 private:
  RetryHooks saved_;
};

}  // namespace quelvox::testing
