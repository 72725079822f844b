/*
 * Plays upload, creation and polling on a FakeServer: the first two routes get fixed replies,
 * while the poll handler steps through polls_ under mu_, the list and position that SetPollAnswers
 * replaces together.
 */
#include "support/fake_assemblyai.h"

namespace quelvox::testing {

const char kAssemblyAICompleted[] = R"({"id":"t-1","status":"completed","text":"well damn fine","words":[)"
                                    R"({"text":"well","start":200,"end":600,"confidence":0.91},)"
                                    R"({"text":"damn","start":1000,"end":1500,"confidence":0.88},)"
                                    R"({"text":"fine","start":2000,"end":2400,"confidence":0.95}]})";

FakeAssemblyAI::FakeAssemblyAI()
    : polls_{R"({"id":"t-1","status":"processing","text":null})", kAssemblyAICompleted} {
  server_.Handle("POST", kUpload, Reply(200, R"({"upload_url":")" + server_.url() + R"(/files/abc123"})"));
  server_.Handle("POST", kTranscript, Reply(200, R"({"id":"t-1","status":"queued","words":null})"));
  server_.Handle("GET", kPoll, [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu_);
    res.status = 200;
    // With the two default bodies, poll 1 reads index 0 ("processing") and polls 2, 3 and later
    // stay at index 1. The list needs at least one body, as size() - 1 would wrap on an empty one.
    res.set_content(polls_[std::min(polled_++, polls_.size() - 1)], "application/json");
  });
}

void FakeAssemblyAI::SetPollAnswers(std::vector<std::string> bodies) {
  std::lock_guard<std::mutex> lock(mu_);
  polls_ = std::move(bodies);
  polled_ = 0;
}

std::vector<RecordedRequest> FakeAssemblyAI::Requests(const std::string& path) const {
  return server_.requests(path);
}

}  // namespace quelvox::testing
