#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "support/fake_server.h"

namespace quelvox::testing {

// The AssemblyAI service as its upload-create-poll protocol plays it, on a FakeServer on
// 127.0.0.1. Out of the box the upload and the creation succeed (transcript "t-1", "queued") and
// the polls answer "processing" once and then kAssemblyAICompleted; SetPollAnswers scripts other
// endings, server().Script replaces a whole route. Thread-safe.
class FakeAssemblyAI {
 public:
  static constexpr const char* kUpload = "/v2/upload";
  static constexpr const char* kTranscript = "/v2/transcript";
  static constexpr const char* kPoll = "/v2/transcript/t-1";

  FakeAssemblyAI();

  std::string url() const { return server_.url(); }
  FakeServer& server() { return server_; }

  // The bodies of successive poll answers; the last one repeats.
  void SetPollAnswers(std::vector<std::string> bodies);

  // The recorded requests to `path`, in order.
  std::vector<RecordedRequest> Requests(const std::string& path) const;

 private:
  FakeServer server_;
  mutable std::mutex mu_;
  std::vector<std::string> polls_;
  size_t polled_ = 0;
};

// A completed transcript "well damn fine", "damn" from 1000 to 1500 ms.
extern const char kAssemblyAICompleted[];

}  // namespace quelvox::testing
