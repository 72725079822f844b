/*
 * Runs local servers for tests, one speaking HTTP and one sending raw bytes. FakeServer sends
 * every request it handles through Serve, which records it, picks the next handler of the route's
 * script under mu_ and runs it after unlocking. The free functions build handlers for such
 * scripts. RawServer goes without httplib: a single thread accepts connections one at a time and
 * answers or holds them until the destructor stops it.
 */
#include "support/fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace quelvox::testing {

std::string RecordedRequest::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

const RecordedPart* RecordedRequest::Part(const std::string& name) const {
  for (const auto& p : parts) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

FakeServer::FakeServer() {
  auto serve = [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); };
  // Catch-all patterns leave the routing to Serve, so requests to unknown paths are recorded too.
  server_.Get(".*", serve).Post(".*", serve).Put(".*", serve).Patch(".*", serve).Delete(".*", serve);
  server_.Options(".*", serve);
  // Short keep-alive so that idle connections do not delay shutdown.
  server_.set_keep_alive_timeout(1);
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake server: cannot bind 127.0.0.1");
  // The port is bound before the thread starts, so url() is valid once the constructor returns.
  // The wait that follows makes sure the server is running by then, so that even an immediate
  // destructor has something to stop.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeServer::~FakeServer() {
  {
    // Setting the flag under mu_ keeps a Hang handler from missing the wake-up between its check
    // and its wait. Those handlers must be released before the join, because the listening thread
    // waits for its workers to finish.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  server_.stop();
  thread_.join();
}

std::string FakeServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeServer::Handle(const std::string& method, const std::string& path, Handler handler) {
  Script(method, path, {std::move(handler)});
}

void FakeServer::Script(const std::string& method, const std::string& path, std::vector<Handler> handlers) {
  std::lock_guard<std::mutex> lock(mu_);
  routes_[method + " " + path] = std::move(handlers);
  // Restarting the count makes a replacement script begin with its first handler.
  calls_[method + " " + path] = 0;
}

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeServer::requests(const std::string& path) const {
  std::vector<RecordedRequest> out;
  // requests() returns a copy, so moving entries out of it leaves the server's record intact.
  for (RecordedRequest& r : requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

size_t FakeServer::request_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

FakeServer::Handler FakeServer::Hang() {
  return [this](const httplib::Request&, httplib::Response& res) {
    std::unique_lock<std::mutex> lock(mu_);
    // Waiting releases mu_, so other requests can still be recorded and answered while this one
    // hangs.
    stop_cv_.wait(lock, [this] { return stopping_; });
    res.status = 503;
  };
}

void FakeServer::Serve(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest rec{req.method,  req.path, {req.params.begin(), req.params.end()},
                      req.headers, req.body, {}};
  for (const auto& [name, f] : req.files)
    rec.parts.push_back({f.name, f.filename, f.content_type, f.content});
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(std::move(rec));
    std::string key = req.method + " " + req.path;
    auto it = routes_.find(key);
    if (it != routes_.end() && !it->second.empty()) {
      size_t n = calls_[key]++;
      // With handlers {a, b}, requests 1, 2 and 3 get a, b and b. The handler is copied out so
      // that it can run without the lock: Hang locks mu_ itself, and Script may replace the route
      // meanwhile.
      handler = it->second[std::min(n, it->second.size() - 1)];
    }
  }
  // The handler is still empty when the route is unknown or its script has no entries.
  if (!handler) {
    res.status = 404;
    res.set_content("not found", "text/plain");
    return;
  }
  handler(req, res);
}

FakeServer::Handler Reply(int status, std::string body, std::string content_type) {
  return [=](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, content_type);
  };
}

FakeServer::Handler Redirect(std::string location, int status) {
  return [=](const httplib::Request&, httplib::Response& res) { res.set_redirect(location, status); };
}

FakeServer::Handler TruncatedBody(std::string sent, size_t declared_length, std::string content_type) {
  return [=](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content_provider(declared_length, content_type,
                             [sent](size_t offset, size_t, httplib::DataSink& sink) {
                               // httplib asks for more until declared_length bytes are delivered.
                               // With 5 bytes sent of 100 declared, the first call writes the 5
                               // and then gives up, leaving the client 95 short.
                               if (offset == 0) sink.write(sent.data(), sent.size());
                               return false;  // closes the connection mid-body
                             });
  };
}

FakeServer::Handler Garbage() {
  static constexpr char kBytes[] = "\x00\xff\xfe<html>{\"text\":";
  // The explicit length is needed because the bytes start with a NUL, which would end a C string
  // at once; the 1 taken off is the literal's terminator.
  return Reply(200, std::string(kBytes, sizeof(kBytes) - 1), "application/json");
}

RawServer::RawServer(std::string reply, bool hang) : reply_(std::move(reply)), hang_(hang) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // The port was left at 0, so bind picks a free one and getsockname writes it back into addr.
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(listen_fd_, 16) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("raw server: cannot bind 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Loop(); });
}

RawServer::~RawServer() {
  stopping_ = true;
  // Loop wakes at least every 20 ms while idle and then sees the flag. Joining before the closes
  // means that it no longer uses these descriptors, so open_fds_ needs no lock.
  thread_.join();
  for (int fd : open_fds_) close(fd);
  close(listen_fd_);
}

std::string RawServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void RawServer::Loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    // The connection is kept open but never read, so the client waits until the destructor closes
    // it.
    if (hang_ && reply_.empty()) {
      open_fds_.push_back(fd);
      continue;
    }
    // Read what the client sent so far (its request head), then answer and close.
    char buf[4096];
    pollfd c{fd, POLLIN, 0};
    // A client that sends nothing within 200 ms is answered anyway. Reading first matters because
    // closing a socket with unread input can reset the connection and lose the reply.
    if (poll(&c, 1, 200) > 0) (void)!recv(fd, buf, sizeof(buf), 0);
    (void)!send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    if (hang_) {
      open_fds_.push_back(fd);
      continue;
    }
    shutdown(fd, SHUT_RDWR);
    close(fd);
  }
}

}  // namespace quelvox::testing
