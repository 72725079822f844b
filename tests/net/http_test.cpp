#include "net/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace quelvox {
namespace {

using testing::FakeServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A port on 127.0.0.1 that nothing listens on.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

HttpRequest Req(std::string method, std::string url) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

TEST(HttpClientTest, SendsMethodHeadersAndBodyAndReturnsTheAnswer) {
  FakeServer server;
  server.Handle("POST", "/api/x", [](const httplib::Request&, httplib::Response& res) {
    res.status = 201;
    res.set_header("X-Reply", "yes");
    res.set_content("{\"ok\":true}", "application/json");
  });
  HttpRequest req = Req("POST", server.url() + "/api/x?a=1");
  req.headers.Add("X-API-Key", "k1");
  req.headers.Add("Content-Type", "application/json");
  req.body = "{\"q\":1}";

  auto res = HttpClient().Do(Context::Background(), req);

  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->headers.Get("x-reply"), "yes");
  EXPECT_EQ(res->body, "{\"ok\":true}");
  auto got = server.requests().at(0);
  EXPECT_EQ(got.path, "/api/x");
  EXPECT_EQ(got.query.find("a")->second, "1");
  EXPECT_EQ(got.Header("X-API-Key"), "k1");
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  EXPECT_EQ(got.body, "{\"q\":1}");
  EXPECT_EQ(got.Header("Expect"), "");
}

TEST(HttpClientTest, EachMethodSendsItsBodyAndNoInventedContentType) {
  struct Case {
    std::string method, body, want_length;
  };
  for (const Case& c : std::vector<Case>{{"GET", "", ""},
                                         {"DELETE", "", ""},
                                         {"PUT", "", "0"},
                                         {"POST", "", "0"},
                                         {"PUT", std::string("a\0b", 3), "3"},
                                         {"PATCH", "xyz", "3"}}) {
    SCOPED_TRACE(c.method + " " + c.body);
    FakeServer server;
    server.Handle(c.method, "/r", testing::Reply(204, ""));
    HttpRequest req = Req(c.method, server.url() + "/r");
    req.body = c.body;
    auto res = HttpClient().Do(Context::Background(), req);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 204);
    auto got = server.requests().at(0);
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.Header("Content-Length"), c.want_length);
    EXPECT_EQ(got.Header("Content-Type"), "");
  }
}

TEST(HttpClientTest, ErrorStatusIsAResponseNotAnError) {
  FakeServer server;
  server.Handle("GET", "/busy", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_header("Retry-After", "3");
    res.set_content("busy", "text/plain");
  });
  auto res = HttpClient().Do(Context::Background(), Req("GET", server.url() + "/busy"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->headers.Get("retry-after"), "3");
  EXPECT_EQ(res->body, "busy");
}

TEST(HttpClientTest, MultipartSendsFieldsAndStreamsFiles) {
  testing::TempDir dir;
  std::string content(300 * 1024, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  std::string path = dir.Write("sub/clip.ogg", content);
  FakeServer server;
  server.Handle("POST", "/upload", testing::Reply(200, "{}"));
  HttpRequest req = Req("POST", server.url() + "/upload");
  req.multipart = {{.name = "model", .value = "whisper-1"},
                   {.name = "file", .file_path = path},
                   {.name = "typed", .file_path = path, .filename = "x.flac", .content_type = "audio/flac"},
                   {.name = "list[]", .value = "word"}};
  std::vector<std::pair<int64_t, int64_t>> told;
  req.on_upload = [&](int64_t sent, int64_t total) { told.emplace_back(sent, total); };

  auto res = HttpClient().Do(Context::Background(), req);

  ASSERT_TRUE(res) << res.error().message();
  // The sending is followed up to the whole form, counts only growing.
  ASSERT_FALSE(told.empty());
  EXPECT_GT(told.back().second, 2 * 300 * 1024);
  EXPECT_EQ(told.back().first, told.back().second);
  for (size_t i = 1; i < told.size(); ++i) EXPECT_GE(told[i].first, told[i - 1].first);
  auto got = server.requests().at(0);
  EXPECT_THAT(got.Header("Content-Type"), StartsWith("multipart/form-data; boundary="));
  ASSERT_EQ(got.parts.size(), 4u);
  EXPECT_EQ(got.Part("model")->content, "whisper-1");
  EXPECT_EQ(got.Part("model")->filename, "");
  EXPECT_EQ(got.Part("list[]")->content, "word");
  EXPECT_EQ(got.Part("file")->filename, "clip.ogg");
  EXPECT_EQ(got.Part("file")->content_type, "application/octet-stream");
  EXPECT_TRUE(got.Part("file")->content == content);
  EXPECT_EQ(got.Part("typed")->filename, "x.flac");
  EXPECT_EQ(got.Part("typed")->content_type, "audio/flac");
}

TEST(HttpClientTest, MissingMultipartFileFailsBeforeSending) {
  FakeServer server;
  HttpRequest req = Req("POST", server.url() + "/upload");
  req.multipart = {{.name = "file", .file_path = "/nonexistent/a.ogg"}};
  auto res = HttpClient().Do(Context::Background(), req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(),
            "Post \"" + server.url() + "/upload\": open /nonexistent/a.ogg: no such file or directory");
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpClientTest, RedirectsAreFollowedOnlyWhenAllowed) {
  FakeServer server;
  server.Handle("GET", "/old", testing::Redirect("/new"));
  server.Handle("GET", "/new", testing::Reply(200, "moved here", "text/plain"));

  auto followed = HttpClient().Do(Context::Background(), Req("GET", server.url() + "/old"));
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "moved here");
  EXPECT_EQ(followed->headers.Get("Location"), "");  // headers are the final answer's only

  auto kept = HttpClient({.redirects = RedirectRule::kNever})
                  .Do(Context::Background(), Req("GET", server.url() + "/old"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(kept->headers.Get("Location"), "/new");
  EXPECT_EQ(server.request_count(), 3u);
}

TEST(HttpClientTest, SameOriginRuleFollowsOnlyRedirectsThatKeepTheKeyAtHome) {
  testing::TempDir dir;
  std::string content(2 * 1024 * 1024, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 + i / 4096);
  std::string path = dir.Write("clip.ogg", content);
  FakeServer server, elsewhere;
  server.Handle("POST", "/moved", testing::Redirect("/upload", 307));
  server.Handle("POST", "/upload", testing::Reply(200, "stored"));
  server.Handle("POST", "/see-other", testing::Redirect("/result", 303));
  server.Handle("GET", "/result", testing::Reply(200, "result"));
  server.Handle("POST", "/away", testing::Redirect(elsewhere.url() + "/upload", 307));
  server.Handle("POST", "/loop", testing::Redirect("/loop", 307));
  elsewhere.Handle("POST", "/upload", testing::Reply(200, "stolen"));
  auto send = [&](const std::string& at) {
    HttpRequest req = Req("POST", server.url() + at);
    req.headers.Set("xi-api-key", "k-secret");
    req.multipart = {{.name = "file", .file_path = path}, {.name = "model", .value = "m"}};
    return HttpClient({.redirects = RedirectRule::kSameOrigin, .max_redirects = 3})
        .Do(Context::Background(), req);
  };

  // 307 repeats the request: the file is streamed again, whole, with the key.
  auto moved = send("/moved");
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->body, "stored");
  auto upload = server.requests().back();
  EXPECT_EQ(upload.path, "/upload");
  EXPECT_EQ(upload.Header("xi-api-key"), "k-secret");
  EXPECT_TRUE(upload.Part("file")->content == content);
  EXPECT_EQ(upload.Part("model")->content, "m");

  // 303 goes on with a GET without the form.
  auto other = send("/see-other");
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(other->body, "result");
  EXPECT_EQ(server.requests().back().method, "GET");
  EXPECT_TRUE(server.requests().back().parts.empty());

  // Another port is another origin: the redirect comes back unfollowed and nothing reaches it.
  auto away = send("/away");
  ASSERT_TRUE(away) << away.error().message();
  EXPECT_EQ(away->status, 307);
  EXPECT_EQ(away->headers.Get("Location"), elsewhere.url() + "/upload");
  EXPECT_EQ(elsewhere.request_count(), 0u);

  size_t before = server.request_count();
  auto loop = send("/loop");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().message(), "Post \"" + server.url() + "/loop\": stopped after 3 redirects");
  EXPECT_EQ(server.request_count() - before, 4u);
}

TEST(SameOriginTest, ComparesSchemeHostAndPort) {
  struct Case {
    std::string a, b;
    bool same;
  };
  for (const Case& c : std::vector<Case>{
           {"https://api.example.com/v1/x", "https://API.example.com:443/other?q=1", true},
           {"http://127.0.0.1:8080/a", "http://127.0.0.1:8080/b", true},
           {"http://127.0.0.1:8080/a", "http://127.0.0.1:8081/a", false},
           {"https://api.example.com/a", "http://api.example.com/a", false},
           {"https://api.example.com/a", "https://api.example.com.evil.net/a", false},
           {"https://api.example.com/a", "https://user@evil.net/api.example.com", false},
           {"not a url", "not a url", false},
       }) {
    EXPECT_EQ(SameOrigin(c.a, c.b), c.same) << c.a << " vs " << c.b;
  }
}

TEST(HttpClientTest, UnreadableUploadIsAnUploadErrorNotACancel) {
  testing::TempDir dir;
  FakeServer server;
  server.Handle("POST", "/upload", testing::Reply(200, "{}"));
  HttpRequest req = Req("POST", server.url() + "/upload");
  // A directory opens, but reading it fails half way through the exchange.
  req.multipart = {{.name = "file", .file_path = dir.path().string()}};
  auto res = HttpClient().Do(Context::Background(), req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(),
            "Post \"" + server.url() + "/upload\": read " + dir.path().string() + ": is a directory");
  EXPECT_TRUE(res.error().has<UploadReadError>());
  EXPECT_FALSE(res.error().has<Cancelled>());
}

TEST(HttpClientTest, BodyCapFailsOrTruncates) {
  FakeServer server;
  server.Handle("GET", "/big", testing::Reply(200, std::string(100000, 'a'), "text/plain"));
  HttpRequest req = Req("GET", server.url() + "/big");
  req.max_body_bytes = 1000;

  auto capped = HttpClient().Do(Context::Background(), req);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().message(), "Get \"" + server.url() + "/big\": response body exceeds 1000 bytes");
  ASSERT_TRUE(capped.error().has<BodyReadError>());
  EXPECT_EQ(capped.error().find<BodyReadError>()->status, 200);

  req.truncate_at_cap = true;
  auto cut = HttpClient().Do(Context::Background(), req);
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_EQ(cut->body, std::string(1000, 'a'));

  req.max_body_bytes = 100000;  // exactly the body: no error
  req.truncate_at_cap = false;
  auto exact = HttpClient().Do(Context::Background(), req);
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->body.size(), 100000u);
}

TEST(HttpClientTest, BrokenOffBodyIsABodyReadError) {
  FakeServer server;
  server.Handle("GET", "/cut", testing::TruncatedBody("{\"text\":\"hel", 500));
  auto res = HttpClient().Do(Context::Background(), Req("GET", server.url() + "/cut"));
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().message(), StartsWith("Get \"" + server.url() + "/cut\": "));
  ASSERT_TRUE(res.error().has<BodyReadError>());
  EXPECT_EQ(res.error().find<BodyReadError>()->status, 200);
}

TEST(HttpClientTest, TransportFailuresAreClearErrors) {
  int port = ClosedPort();
  auto refused = HttpClient().Do(Context::Background(),
                                 Req("POST", "http://user:s3cret@127.0.0.1:" + std::to_string(port) + "/x"));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(),
              StartsWith("Post \"http://user:xxxxx@127.0.0.1:" + std::to_string(port) + "/x\": "));
  EXPECT_THAT(refused.error().message(), HasSubstr("Connection refused"));
  EXPECT_THAT(refused.error().message(), Not(HasSubstr("s3cret")));
  EXPECT_FALSE(refused.error().has<BodyReadError>());

  testing::RawServer garbage("\x01\x02 this is not HTTP\r\n\r\n");
  auto bad = HttpClient().Do(Context::Background(), Req("GET", garbage.url() + "/"));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), StartsWith("Get \"" + garbage.url() + "/\": "));

  auto scheme = HttpClient().Do(Context::Background(), Req("GET", "file:///etc/passwd"));
  ASSERT_FALSE(scheme);

  testing::RawServer silent("", /*hang=*/true);
  auto limited = HttpClient({.timeout = std::chrono::milliseconds(100)})
                     .Do(Context::Background(), Req("GET", silent.url() + "/"));
  ASSERT_FALSE(limited);
  EXPECT_TRUE(limited.error().has<RequestTimeout>());
}

TEST(HttpClientTest, CancelEndsASilentWaitInFlight) {
  FakeServer server;
  server.Handle("GET", "/hang", server.Hang());
  Context ctx = Context::Background().WithCancel();
  std::thread canceller([&] {
    while (server.request_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();

  auto res = HttpClient().Do(ctx, Req("GET", server.url() + "/hang"));

  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "Get \"" + server.url() + "/hang\": context canceled");
  ASSERT_TRUE(res.error().has<Cancelled>());
  EXPECT_FALSE(res.error().find<Cancelled>()->deadline_exceeded);
  // A guard against waiting for the server, not a speed check.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(HttpClientTest, DeadlineAndClientTimeLimitAreToldApart) {
  FakeServer server;
  server.Handle("POST", "/hang", server.Hang());
  HttpRequest req = Req("POST", server.url() + "/hang");
  req.body = "x";

  auto deadline = HttpClient().Do(Context::Background().WithTimeout(std::chrono::milliseconds(100)), req);
  ASSERT_FALSE(deadline);
  EXPECT_THAT(deadline.error().message(), HasSubstr("context deadline exceeded"));
  ASSERT_TRUE(deadline.error().has<Cancelled>());
  EXPECT_TRUE(deadline.error().find<Cancelled>()->deadline_exceeded);

  auto limited = HttpClient({.timeout = std::chrono::milliseconds(150)}).Do(Context::Background(), req);
  ASSERT_FALSE(limited);
  EXPECT_TRUE(limited.error().has<RequestTimeout>());
  EXPECT_FALSE(limited.error().has<Cancelled>());
}

TEST(HttpClientTest, EndedContextSendsNothing) {
  FakeServer server;
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  auto res = HttpClient().Do(ctx, Req("GET", server.url() + "/x"));
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().has<Cancelled>());
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(RedactURLTest, MasksOnlyAPassword) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"https://user:pw@host:1/p?q=1", "https://user:xxxxx@host:1/p?q=1"},
           {"https://user@host/p", "https://user@host/p"},
           {"https://host/p?next=a:b@c", "https://host/p?next=a:b@c"},
           {"https://host:8080/p", "https://host:8080/p"},
           {"not a url", "not a url"},
       }) {
    EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
  }
}

TEST(RedactSecretTest, ReplacesEveryOccurrence) {
  struct Case {
    std::string text, secret, want;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"error":"key sk-1 is invalid; sk-1 revoked"})", "sk-1",
            R"({"error":"key [redacted] is invalid; [redacted] revoked"})"},
           {"sk-1sk-1", "sk-1", "[redacted][redacted]"},
           {"nothing here", "sk-1", "nothing here"},
           {"empty secret", "", "empty secret"},
       }) {
    EXPECT_EQ(RedactSecret(c.text, c.secret), c.want) << c.text;
  }
}

// A stalled transfer ends within the low-speed limit, whether the server stops reading the request
// or stops sending its answer; a server that is silent while it works on the request is not stalled.
TEST(HttpClientTest, StalledTransfersEndButAServerAtWorkIsWaitedFor) {
  HttpClient::Options quick{.timeout = std::chrono::milliseconds(0),
                            .low_speed_time = std::chrono::milliseconds(300)};
  testing::RawServer headers_then_silence("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"te",
                                          /*hang=*/true);
  testing::RawServer never_reads("", /*hang=*/true);
  HttpRequest big = Req("POST", never_reads.url() + "/upload");
  big.body.assign(64 << 20, 'a');  // far more than the socket buffers take in

  struct Case {
    std::string name;
    HttpRequest req;
    std::string says;
  } cases[] = {
      {"answer stops after its headers", Req("GET", headers_then_silence.url() + "/x"),
       "transfer stalled while reading the answer: under 1 bytes/s for 300 ms"},
      {"request body is never read", big, "transfer stalled while sending the request"},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto res = HttpClient(quick).Do(Context::Background(), c.req);
    ASSERT_FALSE(res) << c.name;
    EXPECT_THAT(res.error().message(), HasSubstr(c.says)) << c.name;
    EXPECT_TRUE(res.error().has<RequestTimeout>()) << c.name;
    EXPECT_FALSE(res.error().has<Cancelled>()) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.name;
  }

  FakeServer working;
  working.Handle("POST", "/work", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    res.set_content("{\"text\":\"done\"}", "application/json");
  });
  HttpRequest req = Req("POST", working.url() + "/work");
  req.body = "audio";
  auto res = HttpClient(quick).Do(Context::Background(), req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "{\"text\":\"done\"}");
}

}  // namespace
}  // namespace quelvox
