#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quelvox::testing {

// One part of a recorded multipart/form-data body (fields have an empty filename).
struct RecordedPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

// A request as the fake server received it.
struct RecordedRequest {
  std::string method;
  std::string path;  // without the query
  std::multimap<std::string, std::string> query;
  httplib::Headers headers;  // names compare case-insensitively
  std::string body;          // empty for multipart bodies: see `parts`
  std::vector<RecordedPart> parts;

  // The first value of the header, or "".
  std::string Header(const std::string& name) const;
  // The first part of that name, or nullptr.
  const RecordedPart* Part(const std::string& name) const;
};

// A real HTTP server on 127.0.0.1 and a free port, serving on a background thread until it is
// destroyed. Requests are recorded and answered by handlers registered per method and path;
// an unknown route gets 404. Thread-safe.
class FakeServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  FakeServer();
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // "http://127.0.0.1:<port>".
  std::string url() const;
  int port() const { return port_; }

  // Answers `method` `path` (exact, without query) with `handler`, replacing an earlier one.
  void Handle(const std::string& method, const std::string& path, Handler handler);
  // Answers successive requests with successive handlers; the last one repeats.
  void Script(const std::string& method, const std::string& path, std::vector<Handler> handlers);

  std::vector<RecordedRequest> requests() const;
  // The recorded requests to `path` only, in order.
  std::vector<RecordedRequest> requests(const std::string& path) const;
  size_t request_count() const;

  // A handler that never answers: it holds the request until the server is destroyed.
  Handler Hang();

 private:
  void Serve(const httplib::Request& req, httplib::Response& res);

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::map<std::string, std::vector<Handler>> routes_;  // "METHOD path" -> script
  std::map<std::string, size_t> calls_;
  std::vector<RecordedRequest> requests_;
};

// Ready-made answers.

// `status` with `body` of `content_type`.
FakeServer::Handler Reply(int status, std::string body, std::string content_type = "application/json");
// A 302 (or `status`) to `location`.
FakeServer::Handler Redirect(std::string location, int status = 302);
// A 200 whose headers announce `declared_length` bytes but whose connection closes after `sent`.
FakeServer::Handler TruncatedBody(std::string sent, size_t declared_length,
                                  std::string content_type = "application/json");
// A 200 with bytes that are neither JSON nor text.
FakeServer::Handler Garbage();

// A bare TCP listener on 127.0.0.1 that answers every connection with fixed bytes and closes it
// (or, with `hang`, keeps the connection open until destroyed: reading nothing and answering
// nothing when `reply` is empty, else reading the request head, sending `reply` and then going
// silent, as a server that stalls after its headers). For answers that are not HTTP at all.
class RawServer {
 public:
  explicit RawServer(std::string reply, bool hang = false);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string url() const;
  int port() const { return port_; }

 private:
  void Loop();

  std::string reply_;
  bool hang_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::vector<int> open_fds_;
  std::thread thread_;
};

}  // namespace quelvox::testing
