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

// Retry seams that record: waits return at once (failing when the context has ended) and are
// recorded, diagnostic lines are kept, and there is no jitter. Pass seams() to the code under test;
// the value must outlive its use.
class RecordingRetrySeams : private Clock {
 public:
  RecordingRetrySeams() = default;
  RecordingRetrySeams(const RecordingRetrySeams&) = delete;
  RecordingRetrySeams& operator=(const RecordingRetrySeams&) = delete;

  RetrySeams seams() {
    return RetrySeams{this, [this](std::string_view line) { logs.emplace_back(line); },
                      [](int64_t) -> int64_t { return 0; }};
  }

  std::vector<std::chrono::nanoseconds> sleeps;
  std::vector<std::string> logs;

 private:
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  bool Sleep(const Context& ctx, Duration d) override {
    sleeps.push_back(d);
    return !ctx.Done();
  }
};

}  // namespace quelvox::testing
