#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/fake_server.h"

namespace quelvox::testing {

// The backend's instrumental service on 127.0.0.1, playing the protocol: preflight (GET and POST),
// upload refresh (PUT), ensure, status, pieces, and the piece files themselves. By default the
// account may use the feature, every word is ready at once and no piece is served. Any route can
// be scripted over with server().Script(...) for unhappy answers; server().requests() records
// every request. Thread-safe.
class FakeInstrumentalService {
 public:
  static constexpr char kPrefix[] = "/api/protected/instrumental/";

  FakeInstrumentalService();

  // The backend base URL to configure.
  std::string url() const { return server_.url(); }
  FakeServer& server() { return server_; }
  // "/api/protected/instrumental/<endpoint>".
  static std::string Path(const std::string& endpoint) { return kPrefix + endpoint; }

  // The body of the preflight's 200 answer (both methods).
  void SetAvailability(nlohmann::json answer);
  // How many separation answers ("ensure" and "status") report every word "pending" before the
  // final statuses are given; a negative number: for ever.
  void SetPendingAnswers(int n);
  // The final status of each word by position (the rest are "ready").
  void SetWordStatuses(std::vector<std::string> statuses);
  // Serves a piece covering [piece_start, piece_end] with core [core_start, core_end] whose file
  // holds `bytes`, at "<url>/files/piece<n>.wav". Returns that address.
  std::string AddPiece(double piece_start, double piece_end, double core_start, double core_end,
                       std::string bytes);
  // Serves a piece whose address is `url` (elsewhere, or invalid).
  void AddPieceAt(double piece_start, double piece_end, double core_start, double core_end, std::string url);
  // The upload has expired: "ensure" answers 409 {"error":"instrumental_requires_upload"} until a
  // refresh (PUT upload) succeeds.
  void ExpireUpload();

  // The requests to one endpoint (path after the prefix), in order.
  std::vector<RecordedRequest> Requests(const std::string& endpoint) const;

 private:
  void Separation(const httplib::Request& req, httplib::Response& res, bool pieces);

  FakeServer server_;
  mutable std::mutex mu_;
  nlohmann::json availability_;
  int pending_answers_ = 0;
  std::vector<std::string> statuses_;
  nlohmann::json pieces_ = nlohmann::json::array();
  std::vector<std::string> files_;
  bool expired_ = false;
};

}  // namespace quelvox::testing
