#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_server.h"

namespace quelvox::testing {

// The product's backend as its transcription job protocol plays it, on a FakeServer on
// 127.0.0.1: the limits lookup, prepare (with its capacity queue), the storage host behind the
// pre-signed upload address, start and status. Out of the box every call succeeds and the job
// completes with kBackendWords at the first poll; the setters script the unhappy paths, and
// server().Script replaces a whole route (busy answers, error bodies). Thread-safe.
class FakeBackend {
 public:
  static constexpr const char* kLimits = "/api/protected/limits";
  static constexpr const char* kPrepare = "/api/protected/transcribe/prepare";
  static constexpr const char* kStart = "/api/protected/transcribe/start";
  static constexpr const char* kStatus = "/api/protected/transcribe/status";
  static constexpr const char* kStorage = "/storage/upload";  // the pre-signed address, with a query
  // The content type the pre-signed address is signed for, given back by prepare.
  static constexpr const char* kSignedContentType = "audio/x-signed";

  FakeBackend();
  // Plays the same routes on `shared` (beside the instrumental service's, say), which must outlive
  // this value.
  explicit FakeBackend(FakeServer& shared);

  std::string url() const { return server_.url(); }
  FakeServer& server() { return server_; }

  // The limits answer: 200 with {"maxSongMinutes": minutes}.
  void SetLimitMinutes(double minutes);
  // The first `n` prepare answers are {"uploadId":"up-1","status":"queued"} without an address;
  // a later one (carrying "resumeUploadId") gets its slot.
  void QueueFirstPrepares(int n);
  // The statuses of successive uploads; the last one repeats. 200 when empty.
  void SetUploadStatuses(std::vector<int> statuses);
  // The bodies of successive status answers; the last one repeats.
  void SetJobAnswers(std::vector<std::string> bodies);

  // `first` answer the next requests to `method` `path`, one each; then the route answers as before.
  void Precede(const std::string& method, const std::string& path, std::vector<FakeServer::Handler> first);

  // The recorded requests to `path` (without query), in order.
  std::vector<RecordedRequest> Requests(const std::string& path) const;

 private:
  void Route(const std::string& method, const std::string& path, FakeServer::Handler handler);
  void Serve();

  std::unique_ptr<FakeServer> owned_;
  FakeServer& server_;
  std::map<std::string, FakeServer::Handler> routes_;  // "METHOD path" -> the usual answer
  mutable std::mutex mu_;
  int queued_prepares_ = 0;
  int prepares_ = 0;
  std::vector<int> upload_statuses_;
  size_t uploads_ = 0;
  std::vector<std::string> job_answers_;
  size_t polls_ = 0;
};

// A completed status answer: "well damn fine" with "damn" from 1.0 to 1.5 s, the first word
// marked for review, and durationSeconds 3.
extern const char kBackendCompleted[];

// A status answer {"status": status} plus `extra` members (JSON text without braces, may be "").
std::string JobAnswer(const std::string& status, const std::string& extra = "");

}  // namespace quelvox::testing
