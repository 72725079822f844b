/*
 * Plays the instrumental routes from state that the setters change and the handlers read, both
 * under mu_. Preflight returns the stored availability, while ensure, status and pieces all go
 * through Separation, which builds one status entry for each word in the request. AddPiece and
 * AddPieceAt extend the list that the pieces route returns. ExpireUpload makes ensure fail until
 * an upload clears the flag.
 */
#include "support/fake_instrumental.h"

namespace quelvox::testing {

FakeInstrumentalService::FakeInstrumentalService()
    : availability_({{"enabled", true},
                     {"planAllowed", true},
                     {"fairUseCapHit", false},
                     {"allowed", true},
                     {"wordLimit", 50},
                     {"creditsRemaining", 100},
                     {"estimatedCredits", 3}}) {
  // One handler serves both methods. It dumps availability_ at request time, so SetAvailability
  // takes effect from the next preflight without a new registration.
  auto preflight = [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu_);
    res.set_content(availability_.dump(), "application/json");
  };
  server_.Handle("GET", Path("preflight"), preflight);
  server_.Handle("POST", Path("preflight"), preflight);
  server_.Handle("PUT", Path("upload"), [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu_);
    expired_ = false;
    res.status = 204;
  });
  server_.Handle("POST", Path("ensure"), [this](const httplib::Request& req, httplib::Response& res) {
    Separation(req, res, false);
  });
  server_.Handle("POST", Path("status"), [this](const httplib::Request& req, httplib::Response& res) {
    Separation(req, res, false);
  });
  server_.Handle("POST", Path("pieces"),
                 [this](const httplib::Request& req, httplib::Response& res) { Separation(req, res, true); });
}

void FakeInstrumentalService::Separation(const httplib::Request& req, httplib::Response& res, bool pieces) {
  std::lock_guard<std::mutex> lock(mu_);
  // Only ensure is refused. Returning here leaves pending_answers_ untouched, so a 409 does not
  // use up a pending answer.
  if (expired_ && req.path == Path("ensure")) {
    res.status = 409;
    res.set_content(R"({"error":"instrumental_requires_upload"})", "application/json");
    return;
  }
  auto body = nlohmann::json::parse(req.body, nullptr, false);
  // A malformed body, or one without a "words" array, counts as zero words and gets an empty list
  // rather than an error.
  size_t n = body.is_object() && body["words"].is_array() ? body["words"].size() : 0;
  // The pieces route neither reports "pending" nor uses up the count. With 2 set, two ensure or
  // status answers are pending and the third is final; a negative count is not decremented and so
  // never runs out.
  bool pending = !pieces && pending_answers_ != 0;
  if (pending && pending_answers_ > 0) --pending_answers_;
  nlohmann::json words = nlohmann::json::array();
  for (size_t i = 0; i < n; ++i) {
    // For three words and statuses_ {"failed"}, the final answer is failed, ready, ready.
    std::string status = pending ? "pending" : i < statuses_.size() ? statuses_[i] : "ready";
    words.push_back({{"status", status}});
  }
  nlohmann::json answer = {{"words", words}};
  // The list holds every piece added so far, whichever words were asked for.
  if (pieces) answer["pieces"] = pieces_;
  res.set_content(answer.dump(), "application/json");
}

void FakeInstrumentalService::SetAvailability(nlohmann::json answer) {
  std::lock_guard<std::mutex> lock(mu_);
  availability_ = std::move(answer);
}

void FakeInstrumentalService::SetPendingAnswers(int n) {
  std::lock_guard<std::mutex> lock(mu_);
  pending_answers_ = n;
}

void FakeInstrumentalService::SetWordStatuses(std::vector<std::string> statuses) {
  std::lock_guard<std::mutex> lock(mu_);
  statuses_ = std::move(statuses);
}

std::string FakeInstrumentalService::AddPiece(double piece_start, double piece_end, double core_start,
                                              double core_end, std::string bytes) {
  std::string path;
  {
    // The lock covers just the choice of name and must end before AddPieceAt, which locks the same
    // non-recursive mutex. The first file is /files/piece1.wav; pieces added directly through
    // AddPieceAt do not advance the number.
    std::lock_guard<std::mutex> lock(mu_);
    path = "/files/piece" + std::to_string(files_.size() + 1) + ".wav";
    files_.push_back(path);
  }
  // The file route is registered before the piece is listed, so a client that reads the address
  // from an answer can already fetch it.
  server_.Handle("GET", path, Reply(200, std::move(bytes), "audio/wav"));
  std::string url = server_.url() + path;
  AddPieceAt(piece_start, piece_end, core_start, core_end, url);
  return url;
}

void FakeInstrumentalService::AddPieceAt(double piece_start, double piece_end, double core_start,
                                         double core_end, std::string url) {
  std::lock_guard<std::mutex> lock(mu_);
  // The address is stored as given, with no check, which lets a test announce one that cannot be
  // fetched.
  pieces_.push_back({{"file", "server-side.wav"},
                     {"pieceStart", piece_start},
                     {"pieceEnd", piece_end},
                     {"coreStart", core_start},
                     {"coreEnd", core_end},
                     {"url", std::move(url)}});
}

void FakeInstrumentalService::ExpireUpload() {
  std::lock_guard<std::mutex> lock(mu_);
  expired_ = true;
}

std::vector<RecordedRequest> FakeInstrumentalService::Requests(const std::string& endpoint) const {
  return server_.requests(Path(endpoint));
}

}  // namespace quelvox::testing
