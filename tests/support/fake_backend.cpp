/*
 * Answers the transcription job routes with JSON built from a few counters and scripted lists.
 * Both constructors end in Serve, which registers the default handlers through Route; Route also
 * keeps a copy of each handler so that Precede can put one-off answers in front of it. The
 * handlers run on the server's threads and share their counters and lists with the setters under
 * mu_.
 */
#include "support/fake_backend.h"

#include <nlohmann/json.hpp>

namespace quelvox::testing {

const char kBackendCompleted[] =
    R"({"status":"completed","durationSeconds":3,"resultText":"well damn fine","words":[)"
    R"({"word":"well","start":0.2,"end":0.6,"confidence":0.9,"needsReview":true,"reviewReason":"faint"},)"
    R"({"word":"damn","start":1.0,"end":1.5,"confidence":0.8},)"
    R"({"word":"fine","start":2.0,"end":2.4,"confidence":1}]})";

// JobAnswer("failed", "\"error\":\"x\"") gives {"status":"failed","error":"x"}. Both arguments are
// pasted in unescaped, so they must already be valid inside JSON.
std::string JobAnswer(const std::string& status, const std::string& extra) {
  return R"({"status":")" + status + "\"" + (extra.empty() ? "" : "," + extra) + "}";
}

namespace {

void JSON(httplib::Response& res, const nlohmann::json& body) {
  res.status = 200;
  res.set_content(body.dump(), "application/json");
}

}  // namespace

// owned_ is declared before server_, so the server exists by the time the reference is bound to
// it.
FakeBackend::FakeBackend() : owned_(std::make_unique<FakeServer>()), server_(*owned_) { Serve(); }

FakeBackend::FakeBackend(FakeServer& shared) : server_(shared) { Serve(); }

void FakeBackend::Serve() {
  job_answers_ = {kBackendCompleted};
  SetLimitMinutes(8);
  Route("POST", kPrepare, [this](const httplib::Request& req, httplib::Response& res) {
    // Parsing without exceptions turns a malformed body into a value that is not an object, which
    // then takes the generated id below.
    auto ask = nlohmann::json::parse(req.body, nullptr, false);
    std::lock_guard<std::mutex> lock(mu_);
    int n = ++prepares_;
    // With one queued prepare, call 1 answers "queued" for up-1. Call 2 gets its slot: under up-1
    // if it carries that resumeUploadId, else under up-2.
    if (n <= queued_prepares_) return JSON(res, {{"uploadId", "up-1"}, {"status", "queued"}});
    std::string id = ask.is_object() && ask.contains("resumeUploadId")
                         ? ask["resumeUploadId"].get<std::string>()
                         : "up-" + std::to_string(n);
    JSON(res, {{"uploadId", id},
               {"objectKey", "audio/" + id},
               {"uploadUrl", server_.url() + kStorage + "?id=" + id + "&X-Amz-Signature=abc"},
               {"expiresAt", "2030-01-01T00:00:00Z"},
               {"contentType", kSignedContentType}});
  });
  Route("PUT", kStorage, [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu_);
    size_t i = uploads_++;
    // With statuses {403, 200} the first upload is refused and all later ones succeed.
    res.status = upload_statuses_.empty() ? 200 : upload_statuses_[std::min(i, upload_statuses_.size() - 1)];
    if (res.status == 403)
      res.set_content("<Error><Code>AccessDenied</Code>Request has expired</Error>", "text/xml");
  });
  Route("POST", kStart, [](const httplib::Request&, httplib::Response& res) {
    JSON(res, {{"jobId", "job-1"}, {"status", "processing"}, {"cached", false}});
  });
  Route("GET", kStatus, [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu_);
    // The index stops at the last body, so job_answers_ must hold at least one.
    size_t i = std::min(polls_++, job_answers_.size() - 1);
    res.status = 200;
    res.set_content(job_answers_[i], "application/json");
  });
}

void FakeBackend::Route(const std::string& method, const std::string& path, FakeServer::Handler handler) {
  // The copy is stored before the handler is moved into the server.
  routes_[method + " " + path] = handler;
  server_.Handle(method, path, std::move(handler));
}

void FakeBackend::Precede(const std::string& method, const std::string& path,
                          std::vector<FakeServer::Handler> first) {
  // The usual handler goes last because Script repeats its last entry. at() throws
  // std::out_of_range for a route that Serve did not register.
  first.push_back(routes_.at(method + " " + path));
  server_.Script(method, path, std::move(first));
}

void FakeBackend::SetLimitMinutes(double minutes) {
  // Registering the route anew also discards answers that Precede still had waiting on it.
  Route("GET", kLimits, [minutes](const httplib::Request&, httplib::Response& res) {
    JSON(res, {{"maxSongMinutes", minutes}});
  });
}

void FakeBackend::QueueFirstPrepares(int n) {
  std::lock_guard<std::mutex> lock(mu_);
  queued_prepares_ = n;
}

void FakeBackend::SetUploadStatuses(std::vector<int> statuses) {
  std::lock_guard<std::mutex> lock(mu_);
  upload_statuses_ = std::move(statuses);
}

void FakeBackend::SetJobAnswers(std::vector<std::string> bodies) {
  std::lock_guard<std::mutex> lock(mu_);
  job_answers_ = std::move(bodies);
}

std::vector<RecordedRequest> FakeBackend::Requests(const std::string& path) const {
  return server_.requests(path);
}

}  // namespace quelvox::testing
